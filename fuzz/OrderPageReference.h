// The order page as a plain second reading of its rules gives it, for the
// harnesses that run whole pages of SealForm.
#ifndef FUZZ_ORDER_PAGE_REFERENCE_H
#define FUZZ_ORDER_PAGE_REFERENCE_H

#include "InProcessRun.h"
#include "OrvoTools.h"
#include "OrvoUrl.h"
#include "Reference.h"

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Holds the header lines and the blank line that ends them as well as the HTML, since the page is
// compared byte for byte from its first output on.
const std::string HEAD = "Content-type: text/html\n\n"
                         "<HTML>\n"
                         "<HEAD>\n"
                         "<TITLE>Sample ORVO OrderHash Generator</TITLE>\n"
                         "<SCRIPT>\n"
                         "function singleSubmit(trgForm)\n"
                         "{\n"
                         "    trgForm.submitButton.disabled = true;\n"
                         "}\n"
                         "</SCRIPT>\n"
                         "</HEAD>\n"
                         "<BODY>\n"
                         "<CENTER>\n"
                         "    <H1>Sample ORVO Merchant OrderHash</H1>\n"
                         "    <p>\n";
const std::string EXPLANATION = "This page creates an OrderHash of submitted items.<BR>\n"
                                "Changing any fields should result in a validation error at the ORVO.<BR>\n"
                                "Press Submit to submit the data to the ORVO.<BR>\n";
// Has no newline after "</HTML>", unlike FORM_END, and the exact comparison depends on that. It
// must stay above the error endings: strings at namespace scope are built from top to bottom, and
// each of those endings appends it.
const std::string BACK = "<input type=\"submit\" name=\"backButton\" value=\"Back\" "
                         "onClick=\"window.history.back(1);\"><BR>\n"
                         "</BODY>\n"
                         "</HTML>";
const std::string NO_LENGTH = "<H3>ERROR: No Content-Length header was found.</H3>\n" + BACK;
const std::string READ_FAILED = "<H3>ERROR: Failed to read input.</H3>\n" + BACK;
// From here on the endings begin with EXPLANATION: the page prints it once the post has been read,
// so the two length and read errors above go without it.
const std::string NO_URL = EXPLANATION + "<H3>ERROR: ORVO URL not found.</H3>\n" + BACK;
const std::string NO_SECRET =
    EXPLANATION + "<H3>ERROR: You must store your SharedSecret in local file ss.txt.</H3><BR>\n" + BACK;
// expectedPage does not return this ending, because it requires a hash; only checkPageShape
// accepts it.
const std::string NO_HASH = EXPLANATION + "<H3>ERROR: Unable to generate an OrderHash.</H3>\n" + BACK;
// Stops inside the open action attribute, so that expectedPage can append the escaped URL and the
// closing quote.
const std::string FORM_START = EXPLANATION + "<FORM name=\"orvoForm\" action=\"";
const std::string FORM_END = "    </TABLE>\n"
                             "    <BR>\n"
                             "    <INPUT TYPE=\"submit\" NAME= \"submitButton\" VALUE=\"Submit\">\n"
                             "    <BR>\n"
                             "</FORM>\n"
                             "</CENTER>\n"
                             "</BODY>\n"
                             "</HTML>\n";

inline bool endsWith(const std::string &text, const std::string &end)
{
    // The size test must come first: with a shorter text the unsigned subtraction would wrap round
    // and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Works in one pass over the input, so the '&' of an entity it has written is not escaped again:
// a<"b becomes a&lt;&quot;b. A single quote stays as it is, which suits the double-quoted
// attributes of the form.
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// CONTENT_LENGTH as the page reads it; none when the page must refuse it.
std::optional<long long> contentLength(const std::string &text)
{
    std::size_t i = 0;
    // strchr also finds the zero that ends its list, so without the last test a zero byte would
    // count as a blank.
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr && text[i] != '\0')
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    long long value = 0;
    // Checking after each digit keeps value at or below INT_MAX before the next multiplication, so
    // long long cannot overflow. "2147483647" passes and "2147483648" is refused; reading stops at
    // the first other character, so " +12abc" gives 12.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if ((value = value * 10 + (text[i] - '0')) > INT_MAX)
            return std::nullopt;
    // Text without digits ends here too, as value is still 0. What is returned therefore lies
    // between 1 and INT_MAX.
    if (negative || value == 0)
        return std::nullopt;
    return value;
}

// What a browser would take for the scheme of a form's action: after dropping
// the blanks and controls around it and the tabs and line breaks in it, the
// letters, digits, '+', '-' and '.' before a colon, starting with a letter.
std::string browserScheme(const std::string &url)
{
    std::size_t begin = 0, end = url.size();
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // dropped as blanks.
    while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20)
        --end;
    std::string scheme;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == ':')
            return scheme;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Any other character before a colon means there is no scheme: "/a:b" and "1x:y" both give
        // "". "Ht\ttp:" gives "http".
        if (!(letter || (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return "";
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return "";
}

// The page the rules give for this length and post, and its exit status,
// with secret as ss.txt gives it (none: no usable file).
std::pair<std::string, int> expectedPage(const std::optional<std::string> &lengthText, const std::string &post,
                                         const std::optional<std::string> &secret = SECRET)
{
    // The checks run in the page's order and the first failure decides the ending. A missing
    // length counts as empty text, which contentLength refuses.
    const std::optional<long long> length = contentLength(lengthText.value_or(""));
    if (!length)
        return {HEAD + NO_LENGTH, 1};
    if (static_cast<unsigned long long>(*length) > post.size())
        return {HEAD + READ_FAILED, 1};

    // The whole body is decoded before it is split, so an encoded separator separates: "a=1%26b=2"
    // gives the two fields a=1 and b=2. Bytes beyond the length are ignored.
    const std::vector<reference::Field> fields =
        reference::split(reference::decode(std::string_view(post).substr(0, static_cast<std::size_t>(*length))));
    // Points into fields, as values does into its strings, so fields must not change until the
    // page is built.
    std::vector<const reference::Field *> shown;
    std::vector<const char *> values;
    std::optional<std::string> url;
    for (const reference::Field &field : fields) {
        if (!field.value || field.value->empty())
            continue;
        // The last non-empty OrvoUrl wins, and it is neither hashed nor listed.
        if (field.name == "OrvoUrl")
            url = *field.value;
        else if (field.name != "submitButton") {
            // Hash and table take the same fields in posting order, duplicates included.
            shown.push_back(&field);
            values.push_back(field.value->c_str());
        }
    }
    if (!url || !isAllowedOrvoUrl(url->c_str()))
        return {HEAD + NO_URL, 1};
    const std::string scheme = browserScheme(*url);
    // An empty scheme stands for a relative URL. This reads the accepted URL a second time,
    // independently of isAllowedOrvoUrl.
    require(scheme.empty() || scheme == "http" || scheme == "https", "the form posts only to http, https or a relative URL");

    if (!secret)
        return {HEAD + NO_SECRET, 1};
    // GenerateHash is given no count; the null pointer ends the list, even when no field was kept.
    values.push_back(nullptr);
    char *hash = GenerateHash(values.data(), secret->c_str());
    require(hash != nullptr, "the library hashes with a good secret");
    std::string page = HEAD + FORM_START + escaped(*url) +
                       "\" method=\"POST\" onSubmit=\"singleSubmit(this)\">\n"
                       "    <INPUT TYPE=\"submit\" NAME=\"submitButton\" VALUE=\"Submit\">\n"
                       "    <BR>\n"
                       "    <TABLE>\n"
                       "        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" value=\"" +
                       hash + "\"></TD></TR>\n";
    // The page already holds a copy of the hash text, so the buffer can go back to the library
    // here.
    DestroyHash(hash);
    for (const reference::Field *field : shown)
        page += "\t\t\t<TR><TD>" + escaped(field->name) + ":</TD><TD><INPUT type=\"text\" name=\"" +
                escaped(field->name) + "\" value=\"" + escaped(*field->value) + "\"></TD></TR>\n";
    return {page + FORM_END, 0};
}


// What every page must be, whatever the run: the head and exactly one of the
// defined endings, the status that goes with it, and no secret in it. secret
// is the one in ss.txt for this run, if any.
inline void checkPageShape(const std::string &page, int status, const std::optional<std::string> &secret)
{
    require(page.compare(0, HEAD.size(), HEAD) == 0, "the page starts with the page head");
    // Only the start and end of a form page are checked here; what lies between is left to the
    // comparison with expectedPage. Error pages have no variable part and are compared whole.
    const bool sealed = endsWith(page, FORM_END) && page.compare(HEAD.size(), FORM_START.size(), FORM_START) == 0;
    const bool errorPage = page == HEAD + NO_LENGTH || page == HEAD + READ_FAILED || page == HEAD + NO_URL ||
                           page == HEAD + NO_SECRET || page == HEAD + NO_HASH;
    require(sealed || errorPage, "the page ends with one of the defined endings");
    require(status == (sealed ? 0 : 1), "status 0 for the form and 1 for an error page");
    require(!secret || page.find(*secret) == std::string::npos, "the secret never appears in the page");
}

} // namespace

#endif
