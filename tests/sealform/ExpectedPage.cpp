/*
 * Builds the whole pages, CGI header included, that the tests compare byte for byte with
 * SealForm's output. Error and form pages open with the same text; a form page then adds a hash
 * and one table row for each field. The hash is computed through GenerateHash when the page is
 * built, so no expected digest is written down here and a page depends on the key passed in.
 */
#include "ExpectedPage.h"

#include "OrvoTools.h"

#include <stdexcept>

const std::string TEST_SECRET = "0123456789abcdef0123456789abcdef";

const std::string NO_LENGTH = "<H3>ERROR: No Content-Length header was found.</H3>\n";
const std::string READ_FAILED = "<H3>ERROR: Failed to read input.</H3>\n";
const std::string NO_URL = "<H3>ERROR: ORVO URL not found.</H3>\n";
const std::string NO_SECRET = "<H3>ERROR: You must store your SharedSecret in local file ss.txt.</H3><BR>\n";
const std::string NO_HASH = "<H3>ERROR: Unable to generate an OrderHash.</H3>\n";

namespace {

// Starts with the CGI header and its blank line, the same bytes that withoutCgiHeader cuts off, so
// the two must change together.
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

// Works in one pass over the input, so the ampersand of an entity just added is not escaped again.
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

} // namespace

std::string errorPage(const std::string &message)
{
    // These two messages stand without the explanation; others, such as NO_URL, come after it.
    const bool explained = message != NO_LENGTH && message != READ_FAILED;
    std::string page = HEAD;
    if (explained)
        page += EXPLANATION;
    page += message;
    page += "<input type=\"submit\" name=\"backButton\" value=\"Back\" onClick=\"window.history.back(1);\"><BR>\n"
            "</BODY>\n</HTML>";
    return page;
}

std::string orderHash(const std::vector<std::string> &values, const std::string &key)
{
    // Holds pointers into values, which must stay unchanged until the hash is made. The null marks
    // the end, and with no values it is the sole element.
    std::vector<const char *> elements;
    for (const std::string &value : values)
        elements.push_back(value.c_str());
    elements.push_back(nullptr);
    char *hash = GenerateHash(elements.data(), key.c_str());
    if (hash == nullptr)
        throw std::runtime_error("no hash for the expected page");
    // Copied first, because the buffer is given up on the next line.
    const std::string text = hash;
    DestroyHash(hash);
    return text;
}

std::string withoutCgiHeader(const std::string &page)
{
    const std::string header = "Content-type: text/html\n\n";
    // A page shorter than the header compares unequal and throws as well.
    if (page.compare(0, header.size(), header) != 0)
        throw std::runtime_error("not a page with SealForm's header");
    return page.substr(header.size());
}

std::string formPage(const std::string &url, const std::vector<Row> &rows, const std::string &key)
{
    std::vector<std::string> values;
    // Names and the URL stay out of the hash: rows a=1 and b=2 hash "1" then "2", in row order and
    // before any HTML escaping.
    for (const Row &row : rows)
        values.push_back(row.second);
    const std::string hashText = orderHash(values, key);

    std::string page = HEAD + EXPLANATION;
    page += "<FORM name=\"orvoForm\" action=\"" + escaped(url) + "\" method=\"POST\" onSubmit=\"singleSubmit(this)\">\n";
    page += "    <INPUT TYPE=\"submit\" NAME=\"submitButton\" VALUE=\"Submit\">\n";
    page += "    <BR>\n";
    page += "    <TABLE>\n";
    page += "        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" value=\"" + hashText +
            "\"></TD></TR>\n";
    // Repeated names keep a row each. The tabs count in the comparison, though the lines around
    // use spaces.
    for (const auto &[name, value] : rows)
        page += "\t\t\t<TR><TD>" + escaped(name) + ":</TD><TD><INPUT type=\"text\" name=\"" + escaped(name) +
                "\" value=\"" + escaped(value) + "\"></TD></TR>\n";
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
