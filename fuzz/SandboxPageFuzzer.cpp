// Fuzzes a whole OrvoSandbox run in-process: post and CONTENT_LENGTH in, page
// out, with a fixed secret in a temporary ss.txt and a ledger in memory, new
// for every run, so that every valid seal is a new one.
//
// An input is a CONTENT_LENGTH line and the post: "LENGTH\nPOST". An empty
// first line, or none at all, stands for the post's own size. So that valid
// seals are fuzzed too, the first "OrderHash=SEAL" in the post is replaced by
// the hash of the post's sealed values before the run.
//
// Every page must be one of the defined status lines, the page head and the
// page end, and must equal the page that a plain second reading of the rules
// expects, with every field received listed escaped. The secret holds a '"'
// and a '<', which the page escapes, so it can never appear in a page.
#include "OrvoTools.h"
#include "InProcessRun.h"
#include "Reference.h"
#include "SandboxPage.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

const std::string STATUS_OK = "Status: 200 OK\n";
const std::string STATUS_INVALID = "Status: 422 Unprocessable Content\n";
const std::string STATUS_ERROR = "Status: 500 Internal Server Error\n";
const std::string HEAD = "Content-Type: text/html; charset=utf-8\n"
                         "Cache-Control: no-store\n"
                         "\n"
                         "<!DOCTYPE html>\n"
                         "<html>\n"
                         "<head>\n"
                         "<meta charset=\"utf-8\">\n"
                         "<title>ORVO sandbox</title>\n"
                         "<style>\n"
                         "body { font-family: sans-serif; margin: 2em; }\n"
                         "table { border-collapse: collapse; }\n"
                         "td, th { border: 1px solid #999; padding: 0.2em 0.6em; text-align: left; }\n"
                         "#fields td:last-child { white-space: nowrap; }\n"
                         "#fields td:nth-child(2), .order td:nth-child(2) { overflow-wrap: anywhere; }\n"
                         "</style>\n"
                         "</head>\n"
                         "<body>\n";
// The time of recording varies; the page is compared with it as TIME.
const std::string VALID = "<h1>OrderHash is valid</h1>\n"
                          "<p>The OrderHash matches the posted order fields.</p>\n"
                          "<p>Recorded in the ledger at TIME.</p>\n";
const std::string LEDGER_LINK = "<p><a href=\"OrvoSandbox\">All orders received</a></p>\n";
const std::string INVALID = "<h1>Validation error</h1>\n";
const std::string NO_ORDER_HASH = INVALID + "<p>No OrderHash was posted, or it was empty.</p>\n";
const std::string ZERO_BYTE = INVALID + "<p>A hashed field holds a zero byte, which no sealed value can hold.</p>\n";
const std::string MISMATCH = INVALID + "<p>The OrderHash does not match the posted fields: a value was changed, "
                                       "or a field was added, removed or moved.</p>\n";
const std::string FAILED = "<h1>Sandbox error</h1>\n";
const std::string NO_LENGTH = FAILED + "<p>No post could be read: the request had no usable Content-Length.</p>\n";
const std::string READ_FAILED =
    FAILED + "<p>The post could not be read: it ended before its Content-Length.</p>\n";
const std::string END = "<p>This is the kit's local sandbox: it checks a sealed post as the ORVO does, "
                        "with the shared secret in ss.txt beside it.</p>\n"
                        "</body>\n"
                        "</html>\n";

bool startsWith(const std::string &text, const std::string &start) { return text.compare(0, start.size(), start) == 0; }

// The page with its time of recording, "YYYY-MM-DDTHH:MM:SS.mmmZ", as TIME.
std::string withoutTime(std::string page)
{
    const std::string before = "<p>Recorded in the ledger at ";
    const std::size_t at = page.find(before);
    if (at != std::string::npos && page.size() - at - before.size() >= 24 && page[at + before.size() + 23] == 'Z')
        page.replace(at + before.size(), 24, "TIME");
    return page;
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\0': out += "&#xFFFD;"; break;
        default: out += c;
        }
    }
    return out;
}

struct Field {
    std::string name;
    std::string value;
    std::string role;
};

// The fields of a post, decoded, each with the role the table gives it.
std::vector<Field> fieldsOf(const std::string &body)
{
    std::vector<Field> fields;
    bool sealSeen = false;
    for (const reference::Field &piece : reference::split(body)) {
        Field field{reference::browserDecode(piece.name), reference::browserDecode(piece.value.value_or("")), ""};
        if (field.name == "OrderHash" && !sealSeen) {
            sealSeen = true;
            field.role = "the OrderHash";
        } else if (field.name == "submitButton") {
            field.role = "submit button, not hashed";
        } else if (field.value.empty()) {
            field.role = "empty, not hashed";
        } else {
            field.role = "hashed";
        }
        fields.push_back(field);
    }
    return fields;
}

// The hash of the sealed values in posting order.
std::string sealOf(const std::vector<Field> &fields)
{
    std::vector<const char *> values;
    for (const Field &field : fields)
        if (field.role == "hashed")
            values.push_back(field.value.c_str());
    values.push_back(nullptr);
    char *hash = GenerateHash(values.data(), SECRET.c_str());
    require(hash != nullptr, "the library hashes with a good secret");
    const std::string text = hash;
    DestroyHash(hash);
    return text;
}

// CONTENT_LENGTH as the sandbox takes it: digits alone, 1 to 2^31 - 1.
std::optional<std::size_t> contentLength(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (digits.empty() || digits.size() > 10 || std::stoll(digits) > INT_MAX)
        return std::nullopt;
    return static_cast<std::size_t>(std::stoll(digits));
}

// The page the rules give for this length and post.
std::string expectedPage(const std::string &lengthText, const std::string &post)
{
    const std::optional<std::size_t> length = contentLength(lengthText);
    if (!length)
        return STATUS_ERROR + HEAD + NO_LENGTH + END;
    if (*length > post.size())
        return STATUS_ERROR + HEAD + READ_FAILED + END;

    const std::vector<Field> fields = fieldsOf(post.substr(0, *length));
    const Field *posted = nullptr;
    bool zeroByte = false;
    for (const Field &field : fields) {
        if (field.role == "the OrderHash")
            posted = &field;
        else if (field.role == "hashed" && field.value.find('\0') != std::string::npos)
            zeroByte = true;
    }
    std::string page;
    if (posted == nullptr || posted->value.empty())
        page = STATUS_INVALID + HEAD + NO_ORDER_HASH;
    else if (zeroByte)
        page = STATUS_INVALID + HEAD + ZERO_BYTE;
    else if (posted->value == sealOf(fields))
        page = STATUS_OK + HEAD + VALID;
    else
        page = STATUS_INVALID + HEAD + MISMATCH;
    if (!fields.empty()) {
        page += "<h2>Fields received</h2>\n"
                "<table id=\"fields\">\n"
                "<tr><th>Name</th><th>Value</th><th>Checked as</th></tr>\n";
        for (const Field &field : fields)
            page += "<tr><td>" + escaped(field.name) + "</td><td>" + escaped(field.value) + "</td><td>" +
                    field.role + "</td></tr>\n";
        page += "</table>\n";
    }
    if (startsWith(page, STATUS_OK))
        page += LEDGER_LINK;
    return page + END;
}


bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A post, recorded in a ledger in memory that lives for the one run.
const char *postToMemoryLedger(void *, const char *name)
{
    const std::string_view wanted = name;
    return wanted == "REQUEST_METHOD" ? "POST" : wanted == "ORVO_LEDGER" ? ":memory:" : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Fixture fixture;

    auto [lengthText, post] = splitInput(data, size);
    const std::string placeholder = "OrderHash=SEAL";
    if (const std::size_t at = post.find(placeholder); at != std::string::npos)
        post.replace(at + placeholder.size() - 4, 4, sealOf(fieldsOf(post)));
    if (!lengthText)
        lengthText = std::to_string(post.size());

    prepareRun(fixture, post);

    const int status = runPage(fixture, runSandbox, *lengthText, {postToMemoryLedger, nullptr});
    const std::string page = readAll(fixture.page);

    const bool ok = startsWith(page, STATUS_OK + HEAD);
    require(ok || startsWith(page, STATUS_INVALID + HEAD) || startsWith(page, STATUS_ERROR + HEAD),
            "the page starts with a defined status line and the page head");
    require(endsWith(page, END), "the page ends with the page end");
    require(status == (ok ? 0 : 1), "status 0 after a 200 and 1 otherwise");
    require(page.find(SECRET) == std::string::npos, "the secret never appears in the page");
    require(withoutTime(page) == expectedPage(*lengthText, post),
            "the page is the one the rules give, fields listed escaped");
    return 0;
}
