// What serving one request means in either mode: the secret read afresh, an
// empty page, the page run.
#ifndef WEB_SERVE_REQUEST_H
#define WEB_SERVE_REQUEST_H

#include "Request.h"

// The file that holds the shared secret, in the working directory the program
// was started in.
inline constexpr const char *SECRET_FILE = "ss.txt";

// One request, in either mode: reads the secret afresh from secretPath
// (unless a sealer makes the request's hash), starts an empty page, and runs
// the page. Returns the page's status.
int serveRequest(PageFunction page, Request &request, const char *secretPath);

#endif
