// Which ORVO addresses the sealed form may post to.
#ifndef SEALFORM_ORVO_URL_H
#define SEALFORM_ORVO_URL_H

// The sealed form's action runs in the merchant's own site when the user
// presses Submit, so a "javascript:" or "data:" address would run a
// stranger's script there. Only http and https are allowed, and addresses
// without a scheme (relative ones). The scheme is found as a browser finds
// it, so that no spelling of another scheme slips through.
bool isAllowedOrvoUrl(const char *url);

#endif
