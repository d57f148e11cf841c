// The post of a form, read the way browsers write it.
#ifndef SANDBOX_BROWSER_FORM_H
#define SANDBOX_BROWSER_FORM_H

#include <string>
#include <string_view>
#include <vector>

// One posted field, decoded: views into the post, which is decoded in place,
// so that a huge post costs the post and a few words a field. Either text may
// hold any byte, a zero byte included; no character set is assumed. Each is
// followed by a zero byte in the post, so that value.data() is also the value
// as a C string, as far as its first zero byte.
struct PostedField {
    std::string_view name;
    std::string_view value;
};

// Parses an application/x-www-form-urlencoded body as a browser encodes one:
// the body is cut at every '&' (empty pieces are dropped), each piece at its
// first '=' (a piece without one is a name with an empty value), and only
// then are '+' (a blank) and "%XY" with two hex digits (that byte) decoded in
// the name and the value. A '%' not followed by two hex digits stays as it is.
// So an encoded "%26" or "%3D" is part of a value, never a separator.
// The body is decoded in place and the fields point into it: it must outlive
// them and must not change while they are in use.
std::vector<PostedField> parseBrowserForm(std::string &body);

#endif
