// The sandbox's page, step by step: post, fields, secret, check, page.
#include "SandboxPage.h"

#include "BrowserForm.h"
#include "Ledger.h"
#include "OrderCheck.h"
#include "PostReading.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view STATUS_OK = "Status: 200 OK\n";
constexpr std::string_view STATUS_REPEAT = "Status: 409 Conflict\n";
constexpr std::string_view STATUS_INVALID = "Status: 422 Unprocessable Content\n";
constexpr std::string_view STATUS_ERROR = "Status: 500 Internal Server Error\n";

// A value may be a 64-digit hash, or any long text without a blank: it
// breaks anywhere in its own cell (the text copied stays whole), so that the
// page fits a 1000-pixel window with "Checked as" in view.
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
    "#fields td:last-child { white-space: nowrap; }\n"
    "#fields td:nth-child(2), .order td:nth-child(2) { overflow-wrap: anywhere; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

constexpr std::string_view VALID =
    "<h1>OrderHash is valid</h1>\n"
    "<p>The OrderHash matches the posted order fields.</p>\n";

constexpr std::string_view RECORDED = "<p>Recorded in the ledger at ";
constexpr std::string_view REPEATED = "<h1>Repeated order</h1>\n"
                                      "<p>This OrderHash was received before, at ";
constexpr std::string_view REPEATED_END = ", and that order is in the ledger. "
                                          "This post of it was not recorded.</p>\n";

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
constexpr std::string_view NOT_RECORDED = "<p>The OrderHash is valid, but the ledger could not record the order: ";
constexpr std::string_view NOT_READ = "<p>The ledger could not be read: ";
constexpr std::string_view NOT_READ_TO_THE_END = "<p>The ledger could not be read to the end: ";

// The listing's link when the server names no SCRIPT_NAME: relative, the
// program beside the page's own address.
constexpr const char *OWN_NAME = "OrvoSandbox";

constexpr std::string_view LISTED = "<h1>Orders received</h1>\n";
constexpr std::string_view NOTHING_LISTED = "<p>No orders received yet.</p>\n";
constexpr std::string_view LISTING_HEAD = "<table id=\"orders\">\n"
                                          "<tr><th>Received (UTC)</th><th>OrderHash</th><th>Fields</th></tr>\n";
// Outside every folder that a web server serves or runs programs from, in the
// system's place for programs' lasting state.
constexpr const char *DEFAULT_LEDGER = "/var/lib/orvokit/ledger.sqlite3";

// The latest orders that the listing shows.
constexpr int LISTED_ORDERS = 100;
// Enough of a seal to tell orders apart by eye.
constexpr std::size_t SHORT_HASH = 16;

constexpr std::string_view PAGE_END =
    "<p>This is the kit's local sandbox: it checks a sealed post as the ORVO does, "
    "with the shared secret in ss.txt beside it.</p>\n"
    "</body>\n"
    "</html>\n";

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
        writeEscaped(out, fields[i].name);
        writeText(out, "</td><td>");
        writeEscaped(out, fields[i].value);
        writeText(out, "</td><td>");
        writeText(out, roleText(roles[i]));
        writeText(out, "</td></tr>\n");
    }
    writeText(out, "</table>\n");
}

void beginAnswer(PageOutput &out, std::string_view status, std::string_view heading)
{
    writeText(out, status);
    writeText(out, PAGE_HEAD);
    writeText(out, heading);
}

// The listing is this program at the address it was asked at: the path the
// server ran it as (SCRIPT_NAME: /cgi-bin/OrvoSandbox, /orvo-sandbox). A
// relative link names a file beside that address, which under an alias such
// as /orvo-sandbox is no program at all. A SCRIPT_NAME that is not a path
// from the site's root ("//host/..." would leave the site) is not used.
const char *listingAddress(const Request &request)
{
    const char *script = requestParam(request, "SCRIPT_NAME");
    if (script == nullptr || script[0] != '/' || script[1] == '/' || script[1] == '\\')
        return OWN_NAME;
    return script;
}

// A path's bytes as a link's address: every byte that could end the path or
// change what it means ('?', '#', '%', '\\', blanks, control and non-ASCII
// bytes) percent-encoded, the rest as they are, and the '&' escaped for the
// attribute. The server decoded SCRIPT_NAME from the address asked for, so
// this gives that address back.
void writeListingLink(PageOutput &out, const char *address)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    writeText(out, "<p><a href=\"");
    for (const char *c = address; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || std::strchr("-._~!$'()*+,;=:@/", byte) != nullptr;
        if (byte == '&') {
            writeText(out, "&amp;");
        } else if (plain) {
            writeText(out, std::string_view(c, 1));
        } else {
            const char encoded[] = {'%', HEX[byte >> 4], HEX[byte & 15]};
            writeText(out, std::string_view(encoded, sizeof encoded));
        }
    }
    writeText(out, "\">All orders received</a></p>\n");
}

// listing: the listing's address, for a link to it; null for none.
int endAnswer(PageOutput &out, std::string_view status, const std::vector<PostedField> &fields,
              const std::vector<FieldRole> &roles, const char *listing)
{
    if (!fields.empty())
        writeFields(out, fields, roles);
    if (listing != nullptr)
        writeListingLink(out, listing);
    writeText(out, PAGE_END);
    flushPage(out);
    return status == STATUS_OK && !out.failed ? 0 : 1;
}

int answer(PageOutput &out, std::string_view status, std::string_view heading, std::string_view reason,
           const std::vector<PostedField> &fields, const std::vector<FieldRole> &roles)
{
    beginAnswer(out, status, heading);
    // A valid seal has no reason: an empty view with no bytes behind it,
    // which memcpy must not be handed even for a length of zero.
    if (!reason.empty())
        writeText(out, reason);
    return endAnswer(out, status, fields, roles, nullptr);
}

// The ledger the program's own environment names, or the default.
const char *ownLedgerPath()
{
    const char *path = std::getenv("ORVO_LEDGER");
    return path != nullptr && *path != '\0' ? path : DEFAULT_LEDGER;
}

// SQLite keeps no file for this name, whatever folder it seems to be in.
constexpr std::string_view IN_MEMORY = ":memory:";

std::string folderOf(std::string_view path)
{
    if (path == IN_MEMORY)
        return "";
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The start folder as found when the program started: a folder is the same
// one when these are, whichever way its path is written. None when it could
// not be seen then, or was never asked for (tests that run the page in
// their own process).
struct FolderIdentity {
    dev_t device;
    ino_t inode;
};
std::optional<FolderIdentity> startFolderIdentity;
bool startFolderFixed = false;

// Whether folder is the start folder or lies below it, as the kernel sees
// the tree (a ".." of a folder reached through a link is its real parent).
// True too when it cannot be seen, which is left to SQLite to put in its own
// words.
bool inStartFolder(std::string folder)
{
    for (int depth = 0; depth < 256; ++depth) {
        struct stat seen {};
        if (::stat(folder.c_str(), &seen) != 0)
            return depth == 0;
        if (startFolderIdentity && startFolderIdentity->device == seen.st_dev &&
            startFolderIdentity->inode == seen.st_ino)
            return true;
        struct stat parent {};
        folder += "/..";
        if (::stat(folder.c_str(), &parent) != 0 || (parent.st_dev == seen.st_dev && parent.st_ino == seen.st_ino))
            return false; // the root, passed without meeting the start folder
    }
    return false;
}

// Why a request's ledger cannot be used by this process, or empty when it
// can: it must be in the folder fixed at the start, or below it.
std::string outsideStartFolder(const char *ledgerPath)
{
    if (!startFolderFixed)
        return "";
    const std::string folder = folderOf(ledgerPath);
    if (folder.empty() || inStartFolder(folder))
        return "";
    const std::string &start = startLedgerFolder();
    const std::string allowed = start.empty() ? "no folder: it keeps its ledger in memory" : "only " + start;
    return std::string(ledgerPath) + " is outside the folder that this OrvoSandbox may write, which is " + allowed +
           " (the folder of ORVO_LEDGER in its own environment when it started, else of " + DEFAULT_LEDGER + ")";
}

// The ledger's path: the request's ORVO_LEDGER, as the web server passes it
// (the environment in CGI, a parameter in FastCGI), else the program's own
// environment (a FastCGI responder's start), else the default. An empty
// value would make SQLite open a private, throw-away database, in which no
// order would ever be a repeat: it counts as unset.
const char *ledgerPath(const Request &request)
{
    const char *path = requestParam(request, "ORVO_LEDGER");
    return path != nullptr && *path != '\0' ? path : ownLedgerPath();
}

// A valid seal goes into the ledger once; a seal found there is a repeat.
// A ledger that fails is a failure of the sandbox, never a verdict on the order.
int answerValid(Request &request, const std::vector<PostedField> &fields, const std::vector<FieldRole> &roles)
{
    PageOutput &out = request.out;
    const char *const path = ledgerPath(request);
    std::string_view orderHash;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (roles[i] == FieldRole::OrderHash)
            orderHash = fields[i].value;
    }
    RecordResult record;
    record.error = outsideStartFolder(path);
    std::optional<Ledger> ledger;
    if (record.error.empty())
        ledger = openLedger(path, record.error);
    if (ledger)
        record = recordOnce(*ledger, orderHash, fields);

    switch (record.recording) {
    case Recording::Recorded:
        request.outcome = Outcome::Accepted;
        beginAnswer(out, STATUS_OK, VALID);
        writeText(out, RECORDED);
        writeEscaped(out, record.received);
        writeText(out, ".</p>\n");
        return endAnswer(out, STATUS_OK, fields, roles, listingAddress(request));
    case Recording::Repeat:
        request.outcome = Outcome::RefusedRepeat;
        beginAnswer(out, STATUS_REPEAT, REPEATED);
        writeEscaped(out, record.received);
        writeText(out, REPEATED_END);
        return endAnswer(out, STATUS_REPEAT, fields, roles, listingAddress(request));
    case Recording::Failed:
        break;
    }
    request.outcome = Outcome::LedgerFailed;
    logError(request.log, "the ledger could not record a valid order", record.error);
    beginAnswer(out, STATUS_ERROR, FAILED);
    writeText(out, NOT_RECORDED);
    writeEscaped(out, record.error);
    writeText(out, ".</p>\n");
    return endAnswer(out, STATUS_ERROR, fields, roles, nullptr);
}

void writeListedOrder(PageOutput &out, const LedgerOrder &order)
{
    writeText(out, "<tr><td>");
    writeEscaped(out, order.received);
    writeText(out, "</td><td>");
    writeEscaped(out, order.orderHash.substr(0, SHORT_HASH));
    if (order.orderHash.size() > SHORT_HASH)
        writeText(out, "\u2026");
    writeText(out, "</td><td><table class=\"order\">\n");
    for (const PostedField &field : order.fields) {
        writeText(out, "<tr><td>");
        writeEscaped(out, field.name);
        writeText(out, "</td><td>");
        writeEscaped(out, field.value);
        writeText(out, "</td></tr>\n");
    }
    writeText(out, "</table></td></tr>\n");
}

// The orders received, newest first: what a merchant looks at after a trial.
int answerListing(const Request &request)
{
    PageOutput &out = request.out;
    const char *const path = ledgerPath(request);
    std::string error = outsideStartFolder(path);
    std::optional<Ledger> ledger;
    if (error.empty())
        ledger = openLedger(path, error);
    bool begun = false;
    long long listed = 0;
    const auto begin = [&](long long count) {
        begun = true;
        beginAnswer(out, STATUS_OK, LISTED);
        if (count == 0) {
            writeText(out, NOTHING_LISTED);
            return;
        }
        const std::string countText = std::to_string(count);
        writeText(out, "<p>");
        writeText(out, countText);
        writeText(out, count == 1 ? " order received" : " orders received");
        if (count > LISTED_ORDERS) {
            writeText(out, "; the latest ");
            writeText(out, std::to_string(LISTED_ORDERS));
        }
        writeText(out, ", newest first.</p>\n");
        writeText(out, LISTING_HEAD);
    };
    const auto show = [&](const LedgerOrder &order) {
        ++listed;
        writeListedOrder(out, order);
    };
    if (ledger && listOrders(*ledger, LISTED_ORDERS, begin, show, error)) {
        if (listed > 0)
            writeText(out, "</table>\n");
        return endAnswer(out, STATUS_OK, {}, {}, nullptr);
    }
    if (!begun) {
        logError(request.log, "the ledger could not be read", error);
        beginAnswer(out, STATUS_ERROR, FAILED);
        writeText(out, NOT_READ);
        writeEscaped(out, error);
        writeText(out, ".</p>\n");
        return endAnswer(out, STATUS_ERROR, {}, {}, nullptr);
    }
    // The status line has gone out with the first rows: end the page with
    // the reason, and the run with a failure.
    logError(request.log, "the ledger could not be read to the end", error);
    writeText(out, "</table>\n");
    writeText(out, NOT_READ_TO_THE_END);
    writeEscaped(out, error);
    writeText(out, ".</p>\n");
    endAnswer(out, STATUS_ERROR, {}, {}, nullptr);
    return 1;
}

} // namespace

const std::string &startLedgerFolder()
{
    static const std::string folder = [] {
        std::string found = folderOf(ownLedgerPath());
        struct stat seen {};
        if (!found.empty() && ::stat(found.c_str(), &seen) == 0)
            startFolderIdentity = FolderIdentity{seen.st_dev, seen.st_ino};
        startFolderFixed = true;
        return found;
    }();
    return folder;
}

// The server's error log hears of the sandbox's own failures: a secret it
// could not use, a ledger that failed. A post that could not be read (no
// length, a short post) is the visitor's doing, logged only when the log takes
// those too. A 422 or a 409 is the sandbox's verdict on a visitor's order, the
// answer it exists to give, and any visitor could fill the log with them: not
// logged.
int runSandbox(Request &request)
{
    PageOutput &out = request.out;
    const char *method = requestParam(request, "REQUEST_METHOD");
    if (method != nullptr && (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)) {
        request.outcome = Outcome::Listing;
        return answerListing(request);
    }

    Post post = readSandboxPost(request);
    if (post.status == PostStatus::NoLength) {
        logVisitorError(request.log, "no post could be read: no Content-Length, or not one from 1 to 2147483647");
        request.outcome = Outcome::NoLength;
        return answer(out, STATUS_ERROR, FAILED, NO_LENGTH, {}, {});
    }
    if (post.status == PostStatus::ReadFailed) {
        logVisitorError(request.log, "the post could not be read: it ended or failed before its Content-Length");
        request.outcome = Outcome::ReadFailed;
        return answer(out, STATUS_ERROR, FAILED, READ_FAILED, {}, {});
    }

    const std::vector<PostedField> fields = parseBrowserForm(post.body); // views into post.body
    const std::vector<FieldRole> roles = fieldRoles(fields);

    std::optional<SharedSecret> &secret = request.secret;
    if (!secret) {
        logSecretError(request.log, "no shared secret", request.secretReading);
        request.outcome = Outcome::NoSecret;
        return answer(out, STATUS_ERROR, FAILED, NO_SECRET, fields, roles);
    }
    const bool emptyKey = secret->text[0] == '\0';
    const Verdict verdict = checkOrderHash(fields, roles, secret->text);
    secret.reset(); // wiped: the page needs it no longer

    switch (verdict) {
    case Verdict::Valid:
        return answerValid(request, fields, roles);
    case Verdict::NoOrderHash:
        request.outcome = Outcome::RefusedInvalid;
        return answer(out, STATUS_INVALID, INVALID, NO_ORDER_HASH, fields, roles);
    case Verdict::ZeroByte:
        request.outcome = Outcome::RefusedInvalid;
        return answer(out, STATUS_INVALID, INVALID, ZERO_BYTE, fields, roles);
    case Verdict::Mismatch:
        request.outcome = Outcome::RefusedInvalid;
        return answer(out, STATUS_INVALID, INVALID, MISMATCH, fields, roles);
    case Verdict::NoHash:
        break;
    }
    logError(request.log, "no hash could be made with the shared secret",
             emptyKey ? "ss.txt starts with a zero byte, an empty key" : "out of memory");
    request.outcome = Outcome::NoHash;
    return answer(out, STATUS_ERROR, FAILED, NO_HASH, fields, roles);
}
