// The sandbox's page, step by step: post, fields, secret, check, page.
#include "SandboxPage.h"

#include "BrowserForm.h"
#include "OrderCheck.h"
#include "PostReading.h"

#include <optional>
#include <string_view>

namespace {

constexpr std::string_view STATUS_OK = "Status: 200 OK\n";
constexpr std::string_view STATUS_INVALID = "Status: 422 Unprocessable Content\n";
constexpr std::string_view STATUS_ERROR = "Status: 500 Internal Server Error\n";

constexpr std::string_view PAGE_HEAD =
    "Content-Type: text/html; charset=utf-8\n"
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
    "td:last-child { white-space: nowrap; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

constexpr std::string_view VALID =
    "<h1>OrderHash is valid</h1>\n"
    "<p>The OrderHash matches the posted order fields.</p>\n";

constexpr std::string_view INVALID = "<h1>Validation error</h1>\n";
constexpr std::string_view NO_ORDER_HASH = "<p>No OrderHash was posted, or it was empty.</p>\n";
constexpr std::string_view ZERO_BYTE = "<p>A hashed field holds a zero byte, which no sealed value can hold.</p>\n";
constexpr std::string_view MISMATCH =
    "<p>The OrderHash does not match the posted fields: a value was changed, "
    "or a field was added, removed or moved.</p>\n";

constexpr std::string_view FAILED = "<h1>Sandbox error</h1>\n";
constexpr std::string_view NO_LENGTH =
    "<p>No post could be read: the request had no usable Content-Length.</p>\n";
constexpr std::string_view READ_FAILED =
    "<p>The post could not be read: it ended before its Content-Length.</p>\n";
constexpr std::string_view NO_SECRET =
    "<p>No shared secret: store it as the first 32 bytes of ss.txt beside OrvoSandbox.</p>\n";
constexpr std::string_view NO_HASH = "<p>No hash could be made with the shared secret in ss.txt.</p>\n";

constexpr std::string_view PAGE_END =
    "<p>This is the kit's local sandbox: it checks a sealed post as the ORVO does, "
    "with the shared secret in ss.txt beside it.</p>\n"
    "</body>\n"
    "</html>\n";

// Writes text so that it shows as it is in a cell: the four markup characters
// as references, and a zero byte, which HTML cannot carry, as U+FFFD.
void writeHtml(PageOutput &out, std::string_view text)
{
    for (;;) {
        const std::size_t plain = text.find_first_of(std::string_view("&<>\"\0", 5));
        writeText(out, text.substr(0, plain));
        if (plain == std::string_view::npos)
            return;
        switch (text[plain]) {
        case '&':
            writeText(out, "&amp;");
            break;
        case '<':
            writeText(out, "&lt;");
            break;
        case '>':
            writeText(out, "&gt;");
            break;
        case '"':
            writeText(out, "&quot;");
            break;
        default:
            writeText(out, "&#xFFFD;");
            break;
        }
        text.remove_prefix(plain + 1);
    }
}

std::string_view roleText(FieldRole role)
{
    switch (role) {
    case FieldRole::OrderHash:
        return "the OrderHash";
    case FieldRole::Hashed:
        return "hashed";
    case FieldRole::SubmitButton:
        return "submit button, not hashed";
    default:
        return "empty, not hashed";
    }
}

void writeFields(PageOutput &out, const std::vector<PostedField> &fields, const std::vector<FieldRole> &roles)
{
    writeText(out, "<h2>Fields received</h2>\n"
                   "<table id=\"fields\">\n"
                   "<tr><th>Name</th><th>Value</th><th>Checked as</th></tr>\n");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        writeText(out, "<tr><td>");
        writeHtml(out, fields[i].name);
        writeText(out, "</td><td>");
        writeHtml(out, fields[i].value);
        writeText(out, "</td><td>");
        writeText(out, roleText(roles[i]));
        writeText(out, "</td></tr>\n");
    }
    writeText(out, "</table>\n");
}

int answer(PageOutput &out, std::string_view status, std::string_view heading, std::string_view reason,
           const std::vector<PostedField> &fields, const std::vector<FieldRole> &roles)
{
    writeText(out, status);
    writeText(out, PAGE_HEAD);
    writeText(out, heading);
    // A valid seal has no reason: an empty view with no bytes behind it,
    // which memcpy must not be handed even for a length of zero.
    if (!reason.empty())
        writeText(out, reason);
    if (!fields.empty())
        writeFields(out, fields, roles);
    writeText(out, PAGE_END);
    flushPage(out);
    return status == STATUS_OK ? 0 : 1;
}

} // namespace

int runSandbox(Request &request)
{
    PageOutput &out = request.out;
    Post post = readSandboxPost(request);
    if (post.status == PostStatus::NoLength)
        return answer(out, STATUS_ERROR, FAILED, NO_LENGTH, {}, {});
    if (post.status == PostStatus::ReadFailed)
        return answer(out, STATUS_ERROR, FAILED, READ_FAILED, {}, {});

    const std::vector<PostedField> fields = parseBrowserForm(post.body); // views into post.body
    const std::vector<FieldRole> roles = fieldRoles(fields);

    const std::optional<SharedSecret> &secret = request.secret;
    if (!secret)
        return answer(out, STATUS_ERROR, FAILED, NO_SECRET, fields, roles);

    switch (checkOrderHash(fields, roles, secret->text)) {
    case Verdict::Valid:
        return answer(out, STATUS_OK, VALID, {}, fields, roles);
    case Verdict::NoOrderHash:
        return answer(out, STATUS_INVALID, INVALID, NO_ORDER_HASH, fields, roles);
    case Verdict::ZeroByte:
        return answer(out, STATUS_INVALID, INVALID, ZERO_BYTE, fields, roles);
    case Verdict::Mismatch:
        return answer(out, STATUS_INVALID, INVALID, MISMATCH, fields, roles);
    case Verdict::NoHash:
        break;
    }
    return answer(out, STATUS_ERROR, FAILED, NO_HASH, fields, roles);
}
