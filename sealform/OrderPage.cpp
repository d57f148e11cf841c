// The order form page, step by step: page head, post, fields, secret, hash,
// form. Every text it writes is here, in the order it is written.
#include "OrderPage.h"

#include "FormDecoding.h"
#include "OrvoUrl.h"
#include "PostBody.h"
#include "SealOrder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view PAGE_HEAD =
    "Content-type: text/html\n\n"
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

constexpr std::string_view EXPLANATION =
    "This page creates an OrderHash of submitted items.<BR>\n"
    "Changing any fields should result in a validation error at the ORVO.<BR>\n"
    "Press Submit to submit the data to the ORVO.<BR>\n";

constexpr std::string_view NO_LENGTH = "<H3>ERROR: No Content-Length header was found.</H3>\n";
constexpr std::string_view READ_FAILED = "<H3>ERROR: Failed to read input.</H3>\n";
constexpr std::string_view NO_URL = "<H3>ERROR: ORVO URL not found.</H3>\n";
constexpr std::string_view NO_SECRET =
    "<H3>ERROR: You must store your SharedSecret in local file ss.txt.</H3><BR>\n";
constexpr std::string_view NO_HASH = "<H3>ERROR: Unable to generate an OrderHash.</H3>\n";

constexpr std::string_view ERROR_END =
    "<input type=\"submit\" name=\"backButton\" value=\"Back\" onClick=\"window.history.back(1);\"><BR>\n"
    "</BODY>\n"
    "</HTML>";

// Two texts as one, made at compile time.
template <std::size_t SIZE> constexpr std::array<char, SIZE> joined(std::string_view first, std::string_view second)
{
    std::array<char, SIZE> text{};
    std::copy(first.begin(), first.end(), text.begin());
    std::copy(second.begin(), second.end(), text.begin() + first.size());
    return text;
}

// The no-hash error page after what the page has buffered, in one piece: how
// the page ends when confinement refuses a call of the order-hash library
// (web/RefusedCall.h), as errorPage would end it for NO_HASH.
constexpr auto NO_HASH_ENDING = joined<NO_HASH.size() + ERROR_END.size()>(NO_HASH, ERROR_END);

// Who caused an error page: the server's error log always hears of a fault
// of the server's own, and of what a visitor sent only when asked to.
enum class Cause { Visitor, Server };

// The page head is already out; an error page adds its message and the back
// button. logged is what it tells the server's error log, when that is on;
// empty when the caller told it already.
int errorPage(Request &request, Outcome outcome, std::string_view message, Cause cause, std::string_view logged)
{
    request.outcome = outcome;
    if (cause == Cause::Visitor)
        logVisitorError(request.log, logged);
    else if (!logged.empty())
        logError(request.log, logged);
    PageOutput &out = request.out;
    writeText(out, message);
    writeText(out, ERROR_END);
    flushPage(out);
    return 1;
}

// CONTENT_LENGTH as atoi reads it: leading white space, a sign, then digits up
// to the first other character. Unlike atoi it never wraps: anything past
// the 32-bit range comes back as INT_MAX + 1, which the caller refuses.
long long parseContentLength(const char *text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    return negative ? -value : value;
}

// A field's name compared whole and case-sensitively, byte by byte: the
// names are short and most differ at once, and strcmp would be one more
// libc call for a CGI start to bind.
bool isNamed(const FormItem &item, const char *name)
{
    const char *a = item.name;
    for (; *a == *name; ++a, ++name) {
        if (*a == '\0')
            return true;
    }
    return false;
}

// Keeps, in posting order, only the fields that are hashed and shown: those
// with a value, not empty, under any name but the two that steer the page.
// Returns the last non-empty OrvoUrl, or null.
const char *keepOrderFields(ItemList &list)
{
    const char *url = nullptr;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.count; ++i) {
        const FormItem &item = list.items[i];
        if (item.value == nullptr || item.value[0] == '\0')
            continue;
        if (isNamed(item, "OrvoUrl"))
            url = item.value;
        else if (!isNamed(item, "submitButton"))
            list.items[kept++] = item;
    }
    list.count = kept;
    return url;
}

void writeForm(PageOutput &out, const char *url, const char *hash, const ItemList &list)
{
    writeText(out, "<FORM name=\"orvoForm\" action=\"");
    writeEscaped(out, url);
    writeText(out, "\" method=\"POST\" onSubmit=\"singleSubmit(this)\">\n"
                   "    <INPUT TYPE=\"submit\" NAME=\"submitButton\" VALUE=\"Submit\">\n"
                   "    <BR>\n"
                   "    <TABLE>\n"
                   "        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" value=\"");
    writeEscaped(out, hash);
    writeText(out, "\"></TD></TR>\n");
    // The rows follow the hashed values one for one, so the browser posts
    // them on in the order in which they were hashed.
    for (std::size_t i = 0; i < list.count; ++i) {
        const FormItem &item = list.items[i];
        writeText(out, "\t\t\t<TR><TD>");
        writeEscaped(out, item.name);
        writeText(out, ":</TD><TD><INPUT type=\"text\" name=\"");
        writeEscaped(out, item.name);
        writeText(out, "\" value=\"");
        writeEscaped(out, item.value);
        writeText(out, "\"></TD></TR>\n");
    }
    writeText(out, "    </TABLE>\n"
                   "    <BR>\n"
                   "    <INPUT TYPE=\"submit\" NAME= \"submitButton\" VALUE=\"Submit\">\n"
                   "    <BR>\n"
                   "</FORM>\n"
                   "</CENTER>\n"
                   "</BODY>\n"
                   "</HTML>\n");
}

} // namespace

int runOrderPage(Request &request)
{
    PageOutput &out = request.out;
    writeText(out, PAGE_HEAD);

    const long long length = parseContentLength(request.contentLength);
    if (length <= 0 || length > INT_MAX)
        return errorPage(request, Outcome::NoLength, NO_LENGTH, Cause::Visitor, "no Content-Length, or not one from 1 to 2147483647");

    const HeapArray<char> body = readPost(request, static_cast<std::size_t>(length));
    if (!body)
        return errorPage(request, Outcome::ReadFailed, READ_FAILED, Cause::Visitor,
                         "failed to read the post: it ended or failed before its Content-Length, or memory ran out");

    // Decoding comes before splitting: an encoded '&' or '=' separates like a plain one.
    ItemList list = splitFormItems(urlDecode(body.get()));
    if (!list.items)
        return errorPage(request, Outcome::ReadFailed, READ_FAILED, Cause::Server, "failed to read the post: out of memory");

    writeText(out, EXPLANATION);

    const char *const url = keepOrderFields(list);

    if (url == nullptr || !isAllowedOrvoUrl(url))
        return errorPage(request, Outcome::NoUrl, NO_URL, Cause::Visitor,
                         "ORVO URL not found: no OrvoUrl field with an http, https or relative address");

    // The values to hash: those of the fields kept, in the same order as the
    // rows, ended by a null entry.
    const HeapArray<const char *> elements = allocateArray<const char *>(list.count + 1);
    if (!elements) // as GenerateHash itself does when memory runs out
        return errorPage(request, Outcome::NoHash, NO_HASH, Cause::Server, "unable to generate an OrderHash: out of memory");
    for (std::size_t i = 0; i < list.count; ++i)
        elements[i] = list.items[i].value;
    elements[list.count] = nullptr;

    // Asked of the sealer, or made here with the secret read for this request.
    const bool emptyKey = request.secret && request.secret->text[0] == '\0';
    SealerAnswer answer;
    // The library's own code may run here: a call of it that confinement
    // refuses ends the page as the no-hash error page.
    out.ifCallRefused = {std::string_view(NO_HASH_ENDING.data(), NO_HASH_ENDING.size()), "the order-hash library"};
    sealOrder(request, elements.get(), answer);
    out.ifCallRefused.text = {};
    if (answer.verdict == SealerVerdict::NoSecret) {
        const SecretReading reading = request.sealer == nullptr
                                          ? request.secretReading
                                          : SecretReading{"the sealer's ss.txt", answer.secretError, answer.secretLength};
        logSecretError(request.log, "no shared secret", reading);
        return errorPage(request, Outcome::NoSecret, NO_SECRET, Cause::Server, {});
    }
    if (answer.verdict != SealerVerdict::Sealed) {
        logError(request.log, "unable to generate an OrderHash",
                 emptyKey ? "ss.txt starts with a zero byte, an empty key" : sealingFailure(request, answer));
        return errorPage(request, Outcome::NoHash, NO_HASH, Cause::Server, {});
    }

    writeForm(out, url, answer.hash, list);
    flushPage(out);
    if (!out.failed)
        request.outcome = Outcome::Sealed;
    return out.failed ? 1 : 0; // a form that did not get out whole was not delivered
}
