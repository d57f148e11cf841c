// The post of a form, read the way browsers write it.
#ifndef SANDBOX_BROWSER_FORM_H
#define SANDBOX_BROWSER_FORM_H

#include <string>
#include <string_view>
#include <vector>

// One posted field, decoded. Either text may hold any byte, a zero byte
// included; no character set is assumed.
struct PostedField {
    std::string name;
    std::string value;
};

// Parses an application/x-www-form-urlencoded body as a browser encodes one:
// the body is cut at every '&' (empty pieces are dropped), each piece at its
// first '=' (a piece without one is a name with an empty value), and only
// then are '+' (a blank) and "%XY" with two hex digits (that byte) decoded in
// the name and the value. A '%' not followed by two hex digits stays as it is.
// So an encoded "%26" or "%3D" is part of a value, never a separator.
std::vector<PostedField> parseBrowserForm(std::string_view body);

#endif
