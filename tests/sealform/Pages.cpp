/*
 * Builds whole expected pages as strings, CGI header included, for exact comparison with a
 * program's output. An error page is the head, for some messages the explanation, then the message
 * and the back button. A sealed page hashes the raw values in field order through the order-hash
 * library, then writes the same fields as escaped table rows, so the hash covers what was posted
 * and not its HTML spelling. The page texts are built at program start, so another file's static
 * initialisers must not call these functions.
 */
#include "Pages.h"

#include "OrvoTools.h"

#include <memory>

namespace pages {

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
const std::string NO_LENGTH = "<H3>ERROR: No Content-Length header was found.</H3>\n";
const std::string READ_FAILED = "<H3>ERROR: Failed to read input.</H3>\n";
const std::string NO_URL = "<H3>ERROR: ORVO URL not found.</H3>\n";
const std::string NO_SECRET = "<H3>ERROR: You must store your SharedSecret in local file ss.txt.</H3><BR>\n";
const std::string NO_HASH = "<H3>ERROR: Unable to generate an OrderHash.</H3>\n";

namespace {

// Has no line end after the last tag, while a sealed page ends with one; a byte-for-byte
// comparison sees the difference.
const std::string BACK_BUTTON =
    "<input type=\"submit\" name=\"backButton\" value=\"Back\" onClick=\"window.history.back(1);\"><BR>\n"
    "</BODY>\n"
    "</HTML>";

std::string escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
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

// The hash is the library's memory, so it goes back through DestroyHash and not through delete.
struct HashDeleter {
    void operator()(char *hash) const { DestroyHash(hash); }
};

} // namespace

std::string errorPage(const std::string &message)
{
    // These two messages follow the head directly; any other message gets the explanation lines
    // before it.
    const bool afterExplanation = message != NO_LENGTH && message != READ_FAILED;
    return HEAD + (afterExplanation ? EXPLANATION : "") + message + BACK_BUTTON;
}

std::string hashOf(const std::vector<const char *> &values, const std::string &key)
{
    std::vector<const char *> list = values;
    // GenerateHash is given no count, so a null pointer marks the end; without values the list is
    // that null alone.
    list.push_back(nullptr);
    const std::unique_ptr<char, HashDeleter> hash(GenerateHash(list.data(), key.c_str()));
    // A null result becomes an empty string, because a std::string must not be built from a null
    // pointer.
    return hash ? hash.get() : "";
}

std::string sealedPage(const std::string &url, const Fields &fields, const std::string &key)
{
    std::vector<const char *> values;
    // The loop takes references because the pointers must stay valid until hashOf has run; copies
    // would die with each pass.
    for (const auto &field : fields)
        values.push_back(field.second.c_str());
    std::string page = HEAD + EXPLANATION + "<FORM name=\"orvoForm\" action=\"" + escaped(url) +
                       "\" method=\"POST\" onSubmit=\"singleSubmit(this)\">\n"
                       "    <INPUT TYPE=\"submit\" NAME=\"submitButton\" VALUE=\"Submit\">\n"
                       "    <BR>\n"
                       "    <TABLE>\n"
                       "        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" value=\"" +
                       hashOf(values, key) + "\"></TD></TR>\n";
    for (const auto &[name, value] : fields) {
        const std::string shownName = escaped(name);
        page += "\t\t\t<TR><TD>" + shownName + ":</TD><TD><INPUT type=\"text\" name=\"" + shownName +
                "\" value=\"" + escaped(value) + "\"></TD></TR>\n";
    }
    page += "    </TABLE>\n"
            "    <BR>\n"
            "    <INPUT TYPE=\"submit\" NAME= \"submitButton\" VALUE=\"Submit\">\n"
            "    <BR>\n"
            "</FORM>\n"
            "</CENTER>\n"
            "</BODY>\n"
            "</HTML>\n";
    return page;
}

} // namespace pages
