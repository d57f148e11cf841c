/*
 * Builds the three texts by which a responder is watched: a health page, a page of counters for
 * Prometheus and a one-line status. secretHealth first turns the secret as read, or the reason
 * there is none, into a problem word and a fingerprint; the answers take these in a SealingHealth,
 * beside what is known of the library, and a null problem means that a seal can be made. The
 * counters page sums over every slot it is given, the status line over this responder's own. The
 * pages are written through a PageOutput and flushed at their end, the status line into the
 * caller's buffer.
 */
#include "MonitorAnswers.h"

#include "OrderHash.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <span>
#include <string_view>
#include <sys/sysmacros.h>

namespace {

// Arrays, not string_views: a view at namespace scope holds a pointer, which
// the loader relocates at every start (see the tables below).
constexpr char HEALTHY_HEAD[] = "Status: 200 OK\nContent-Type: text/plain; charset=utf-8\n"
                                          "Cache-Control: no-store\n";
// Like the healthy head, this stops after a header line and not at a blank line: answerHealth adds
// the Orvokit-Library header and then the blank line itself. The two counters heads carry their
// blank line already, so only the body may follow them.
constexpr char UNHEALTHY_HEAD[] = "Status: 503 Service Unavailable\nContent-Type: text/plain; "
                                            "charset=utf-8\nCache-Control: no-store\n";
constexpr char PROMETHEUS_HEAD[] = "Status: 200 OK\nContent-Type: text/plain; version=0.0.4; "
                                             "charset=utf-8\nCache-Control: no-store\n\n";
constexpr char OPENMETRICS_HEAD[] = "Status: 200 OK\nContent-Type: application/openmetrics-text; "
                                              "version=1.0.0; charset=utf-8\nCache-Control: no-store\n\n";

// The tables hold no pointers: each pointer in static data is one more
// relocation that the loader makes at every start, CGI runs' too, which
// never answer the counters.

// One labelled count of an outcome.
struct OutcomeLabel {
    Outcome outcome;
    // Room for 15 characters and the zero that ends them, which the conversion to a view relies
    // on: "refused-invalid" fills it exactly, and a longer label does not compile.
    char label[16];
};

// Read in two places: answerCounters gives each row a sample of its own, and statusText adds the
// rows up as error pages. A row added here changes both.
constexpr OutcomeLabel SEALFORM_ERRORS[] = {{Outcome::NoLength, "no-length"},
                                            {Outcome::ReadFailed, "read-failed"},
                                            {Outcome::NoUrl, "no-url"},
                                            {Outcome::NoSecret, "no-secret"},
                                            {Outcome::NoHash, "no-hash"}};
// For answerCounters alone. statusText names these three outcomes itself and adds both refusals
// into one number, so a new verdict has to be put there as well.
constexpr OutcomeLabel VERDICTS[] = {{Outcome::Accepted, "accepted"},
                                     {Outcome::RefusedInvalid, "refused-invalid"},
                                     {Outcome::RefusedRepeat, "refused-repeat"}};
constexpr OutcomeLabel SANDBOX_ERRORS[] = {{Outcome::NoLength, "no-length"},
                                           {Outcome::ReadFailed, "read-failed"},
                                           {Outcome::NoSecret, "no-secret"},
                                           {Outcome::NoHash, "no-hash"},
                                           {Outcome::LedgerFailed, "ledger-failed"}};

struct RefusalLabel {
    // A place in the slot, not an Outcome: the refusals are counted after the outcomes, from
    // OUTCOME_COUNT on.
    std::size_t index;
    char label[16];
};
constexpr RefusalLabel REFUSALS[] = {{counter::REFUSED_ADDRESS, "address-list"},
                                     {counter::REFUSED_DEADLINE, "deadline"},
                                     {counter::REFUSED_PROTOCOL, "protocol"},
                                     {counter::REFUSED_BOUND, "over-bound"}};

void writeNumber(PageOutput &out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here. It writes
    // no ending zero, hence the length taken from the pointer it returns.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    writeText(out, {digits, static_cast<std::size_t>(end - digits)});
}

// Microseconds as seconds, always with a decimal point ("0.0005", "1.0").
void writeSeconds(PageOutput &out, std::uint64_t micros)
{
    writeNumber(out, micros / 1000000);
    char fraction[7];
    std::uint64_t rest = micros % 1000000;
    // Filled from the right, always six digits, so that leading zeros stay: 2500 microseconds
    // become "002500", where the bare number after the point would read as a quarter of a second.
    for (int i = 5; i >= 0; --i) {
        fraction[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    std::size_t length = 6;
    // Cuts the zeros at the end but keeps one digit: "002500" becomes "0025", for 0.0025, and the
    // "000000" of a whole second becomes "0", for 1.0.
    while (length > 1 && fraction[length - 1] == '0')
        --length;
    writeText(out, ".");
    writeText(out, {fraction, length});
}

// The metadata of a family: OpenMetrics names the family without its
// _total, the Prometheus text format names the sample.
void writeFamily(PageOutput &out, std::string_view prefix, std::string_view name, std::string_view type,
                 std::string_view help, bool openMetrics)
{
    // Callers give a counter's name without _total. For verdicts, OpenMetrics then gets
    // "orvokit_sandbox_verdicts" and the text format "orvokit_sandbox_verdicts_total"; the sample
    // lines carry _total in both.
    const bool counter = type == "counter";
    const std::string_view suffix = counter && !openMetrics ? "_total" : "";
    for (const std::string_view line : {"# HELP ", "# TYPE "}) {
        writeText(out, line);
        writeText(out, prefix);
        writeText(out, name);
        writeText(out, suffix);
        writeText(out, " ");
        // The help goes out as it stands, so it must hold no line end and no backslash.
        writeText(out, line == "# HELP " ? help : type);
        writeText(out, "\n");
    }
}

// Writes one sample line, without braces when labelName is empty; label is then ignored. The label
// is not escaped here, so it must hold no quote, backslash or line end: a path goes through
// writeLabelValue instead.
void writeSample(PageOutput &out, std::string_view prefix, std::string_view name, std::string_view labelName,
                 std::string_view label, std::uint64_t value)
{
    writeText(out, prefix);
    writeText(out, name);
    if (!labelName.empty()) {
        writeText(out, "{");
        writeText(out, labelName);
        writeText(out, "=\"");
        writeText(out, label);
        writeText(out, "\"}");
    }
    writeText(out, " ");
    writeNumber(out, value);
    writeText(out, "\n");
}

// A label's value as the exposition formats escape it. (No substr: its
// range check would bring the C++ runtime's exceptions into the programs.)
void writeLabelValue(PageOutput &out, const char *value)
{
    // The first byte not yet written. Plain stretches go out in one piece: for a"b that is a, then
    // the escaped quote, and from is left at b, which the write after the loop sends.
    const char *from = value;
    for (const char *c = value; *c != '\0'; ++c) {
        if (*c != '\\' && *c != '"' && *c != '\n')
            continue;
        writeText(out, {from, static_cast<std::size_t>(c - from)});
        writeText(out, *c == '\n' ? "\\n" : *c == '"' ? "\\\"" : "\\\\");
        from = c + 1;
    }
    writeText(out, from);
}

// A path as one line of a header or the status line shows it: a control
// byte (a line end would end the line) as '?'. The path is copied into
// buffer, of PATH_MAX bytes.
std::string_view oneLine(const char *path, char *buffer)
{
    std::size_t length = 0;
    for (; path[length] != '\0' && length < PATH_MAX; ++length) {
        // Unsigned, because where char is signed the bytes from 0x80 up, those of UTF-8 names,
        // would be negative, count as below 0x20 and turn into '?'.
        const auto c = static_cast<unsigned char>(path[length]);
        buffer[length] = c < 0x20 || c == 0x7f ? '?' : path[length];
    }
    // The view points into the caller's buffer, which has to outlive it; no zero is put after the
    // text.
    return {buffer, length};
}

// What the library is, in the words of the health header and the status line.
std::string_view libraryKind(const LibraryIdentity &library) { return library.standIn ? "stand-in" : "provider"; }

// A mapped file's device as "MAJOR:MINOR", as the kernel's maps show it.
std::size_t deviceText(char *buffer, std::uint64_t device)
{
    // An unsigned number has at most ten digits, so 12 bytes hold each, and the whole needs no
    // more than 25 bytes of buffer.
    char *at = std::to_chars(buffer, buffer + 12, static_cast<unsigned>(major(device))).ptr;
    *at++ = ':';
    at = std::to_chars(at, at + 12, static_cast<unsigned>(minor(device))).ptr;
    return static_cast<std::size_t>(at - buffer);
}

// 1234567 as "1,234,567".
std::size_t groupedNumber(char *buffer, std::uint64_t value)
{
    char digits[24];
    const auto length = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    std::size_t at = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // length - i is the number of digits still to write: for 1234567 it is 6 at the digit 2
        // and 3 at the digit 5, and a comma goes before each. The test of i keeps 123456 from
        // starting with a comma.
        if (i > 0 && (length - i) % 3 == 0)
            buffer[at++] = ',';
        buffer[at++] = digits[i];
    }
    return at;
}

// A bounded text being put together.
struct Line {
    char *buffer;
    std::size_t size;
    // Never above size - 1, so that the ending zero has its place. size must be at least 1, or the
    // subtraction in add would wrap round.
    std::size_t used = 0;

    void add(std::string_view text)
    {
        // Text that does not fit is cut, and later adds then change nothing: with a size of 10,
        // "serving; " takes all 9 bytes and room is 0 from there on.
        const std::size_t room = size - 1 - used;
        const std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(buffer + used, text.data(), n);
        used += n;
        buffer[used] = '\0';
    }
    void add(std::uint64_t value)
    {
        // At most 20 digits and 6 commas, 26 bytes.
        char digits[32];
        add({digits, groupedNumber(digits, value)});
    }
};

} // namespace

// The checks run from the file to the hash, and the first that fails names the problem. Without a
// secret, ENOENT gives "no-secret", any other error "unreadable" and no error "malformed"; the
// error number is kept for statusText, which shows the system's words for it. The last check makes
// the fingerprint, so a null problem means that the library has just worked with this secret.
SecretHealth secretHealth(const std::optional<SharedSecret> &secret, const SecretReading &reading)
{
    SecretHealth health;
    if (!secret) {
        health.error = reading.error;
        health.length = reading.length;
        health.problem = reading.error == ENOENT ? "no-secret" : reading.error != 0 ? "unreadable" : "malformed";
        return health;
    }
    if (secret->text[0] == '\0') {
        health.problem = "malformed"; // a zero byte first: an empty key, which makes no hash
        return health;
    }
    // Asked before the fingerprint is tried, so that "no-hash" is left for a failure with a
    // library present.
    if (processHashLibrary() == nullptr) {
        health.problem = "no-library";
        return health;
    }
    if (!secretFingerprint(secret->text, health.fingerprint))
        health.problem = "no-hash";
    return health;
}

// The status follows from the problem alone, so a probe need look no further; a missing library
// shows as "none" in the header. The body is one line of two fields, "ok" or the problem, then the
// fingerprint or "-". Returns 0 for the 503 too.
int answerHealth(PageOutput &out, const SealingHealth &sealing)
{
    const SecretHealth &health = sealing.secret;
    writeText(out, health.problem == nullptr ? HEALTHY_HEAD : UNHEALTHY_HEAD);
    writeText(out, "Orvokit-Library: ");
    if (sealing.libraryLoaded) {
        const LibraryIdentity &library = sealing.library;
        char path[PATH_MAX];
        char device[32];
        writeText(out, libraryKind(library));
        writeText(out, " ");
        writeText(out, oneLine(library.path, path));
        writeText(out, " (device ");
        writeText(out, {device, deviceText(device, library.device)});
        writeText(out, ", inode ");
        writeNumber(out, library.inode);
        writeText(out, ")");
    } else {
        writeText(out, "none");
    }
    writeText(out, "\n\n");
    writeText(out, health.problem == nullptr ? "ok" : health.problem);
    writeText(out, " ");
    writeText(out, health.fingerprint[0] != '\0' ? std::string_view(health.fingerprint) : "-");
    writeText(out, "\n");
    flushPage(out);
    return 0;
}

// No Accept header, a null pointer, means the Prometheus text format. The media type is looked for
// anywhere in the header, whatever types or parameters stand around it.
bool wantsOpenMetrics(const char *accept)
{
    return accept != nullptr && std::string_view(accept).find("application/openmetrics-text") != std::string_view::npos;
}

// Each family's metadata comes just before its samples, and a family's samples stay together, as
// the formats ask. The program chooses the prefix and the outcome families; the rest is common to
// both. The counts are read one by one without a lock, so the page is not a picture of a single
// moment while other responders go on counting.
int answerCounters(PageOutput &out, MonitoredProgram program, const Counters &counters, const SealingHealth &sealing,
                   bool openMetrics)
{
    const SecretHealth &health = sealing.secret;
    const bool sandbox = program == MonitoredProgram::Sandbox;
    const std::string_view p = sandbox ? "orvokit_sandbox_" : "orvokit_sealform_";
    writeText(out, openMetrics ? OPENMETRICS_HEAD : PROMETHEUS_HEAD);
    const auto outcomes = [&](std::string_view name, std::string_view help, std::string_view labelName,
                              std::span<const OutcomeLabel> labels) {
        writeFamily(out, p, name, "counter", help, openMetrics);
        for (const OutcomeLabel &o : labels) {
            writeText(out, p);
            writeText(out, name);
            // The family's name is out already, so "_total" is passed as the name after an empty
            // prefix, and no joined string has to be built.
            writeSample(out, {}, "_total", labelName, o.label, sumOf(counters, static_cast<std::size_t>(o.outcome)));
        }
    };
    if (sandbox) {
        outcomes("verdicts", "Sealed posts checked, by verdict.", "verdict", VERDICTS);
        outcomes("error_pages", "Error pages sent instead of a verdict, by kind.", "kind", SANDBOX_ERRORS);
    } else {
        // One row without a label: the empty labelName passed with it makes writeSample leave the
        // braces out.
        const OutcomeLabel sealed[] = {{Outcome::Sealed, {}}};
        outcomes("orders_sealed", "Orders sealed: forms sent with their OrderHash.", {}, sealed);
        outcomes("error_pages", "Error pages sent instead of a sealed form, by kind.", "kind", SEALFORM_ERRORS);
    }
    writeFamily(out, p, "requests_refused", "counter",
                "Requests refused without a page, by reason: a peer not on the address list, a deadline passed, "
                "records that cannot be read, parameters over the bound.",
                openMetrics);
    for (const RefusalLabel &r : REFUSALS)
        writeSample(out, p, "requests_refused_total", "reason", r.label, sumOf(counters, r.index));

    writeFamily(out, p, "request_duration_seconds", "histogram",
                "The time a request takes, from its first byte to the end of its page.", openMetrics);
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < counter::DURATION_BUCKET_COUNT; ++b) {
        // countDuration counts a request in one bucket only, while each le must include the
        // smaller ones: buckets of 3, 2 and 0 go out as 3, 5 and 5.
        cumulative += sumOf(counters, counter::DURATION_BUCKETS + b);
        writeText(out, p);
        writeText(out, "request_duration_seconds_bucket{le=\"");
        writeSeconds(out, counter::DURATION_BOUNDS[b]);
        writeText(out, "\"} ");
        writeNumber(out, cumulative);
        writeText(out, "\n");
    }
    // Read once for both the +Inf bucket and _count, which must agree: another responder could
    // count between two reads. Requests over the last bound, 10 seconds, are in this number and in
    // none of the buckets above.
    const std::uint64_t count = sumOf(counters, counter::DURATION_COUNT);
    writeSample(out, p, "request_duration_seconds_bucket", "le", "+Inf", count);
    writeText(out, p);
    writeText(out, "request_duration_seconds_sum ");
    writeSeconds(out, sumOf(counters, counter::DURATION_SUM));
    writeText(out, "\n");
    writeSample(out, p, "request_duration_seconds_count", {}, {}, count);

    writeFamily(out, p, "responders_started", "counter", "Responders started on this socket.", openMetrics);
    writeSample(out, p, "responders_started_total", {}, {}, sumOf(counters, counter::STARTED));

    writeFamily(out, p, "secret_usable", "gauge", "Whether a seal can be made with the secret now (1) or not (0).",
                openMetrics);
    writeSample(out, p, "secret_usable", {}, {}, health.problem == nullptr ? 1 : 0);
    // An info family: OpenMetrics has the type, the Prometheus text format a
    // gauge of 1. No sample when there is no secret to tag.
    writeFamily(out, p, openMetrics ? "secret" : "secret_info", openMetrics ? "info" : "gauge",
                "The fingerprint of the secret in ss.txt: the same on hosts that hold the same secret.", openMetrics);
    if (health.fingerprint[0] != '\0')
        writeSample(out, p, "secret_info", "fingerprint", health.fingerprint, 1);
    // One sample for the one process that makes this socket's hashes (the
    // sealer, or each responder itself), said by that process; none while
    // no library is loaded there.
    writeFamily(out, p, openMetrics ? "library" : "library_info", openMetrics ? "info" : "gauge",
                "The order-hash library that makes the hashes, as the process that loaded it tells: the file it "
                "mapped (device and inode), and whether it is the kit's stand-in, whose hashes the provider's order "
                "interface refuses.",
                openMetrics);
    if (sealing.libraryLoaded) {
        const LibraryIdentity &library = sealing.library;
        char device[32];
        writeText(out, p);
        writeText(out, "library_info{path=\"");
        // A path may hold a quote, a backslash or a line end, so it is escaped; the device and
        // inode are digits and a colon, and stand_in is a fixed word.
        writeLabelValue(out, library.path);
        writeText(out, "\",device=\"");
        writeText(out, {device, deviceText(device, library.device)});
        writeText(out, "\",inode=\"");
        writeNumber(out, library.inode);
        writeText(out, "\",stand_in=\"");
        writeText(out, library.standIn ? "yes" : "no");
        writeText(out, "\"} 1\n");
    }
    // OpenMetrics requires this as the last line, by which a scraper tells a whole answer from one
    // cut short; new families go before it.
    if (openMetrics)
        writeText(out, "# EOF\n");
    flushPage(out);
    return 0;
}

// Gives one line such as "serving; 1,234 sealed, 1 error page; secret ok ...", and returns its
// length without the ending zero. The library's path comes last, so a short buffer cuts that
// first. size must be at least 1.
std::size_t statusText(char *buffer, std::size_t size, MonitoredProgram program, const Counters &counters,
                       const SealingHealth &sealing)
{
    const SecretHealth &health = sealing.secret;
    // One slot, this responder's own, so that sumOf leaves the others out. A slot in the file
    // keeps its counts over a restart, so these numbers can reach back before this process.
    const Counters own{counters.own, counters.own, 1, false};
    const auto sum = [&](Outcome o) { return sumOf(own, static_cast<std::size_t>(o)); };
    Line line{buffer, size};
    line.add("serving; ");
    std::uint64_t errors = 0;
    if (program == MonitoredProgram::Sandbox) {
        line.add(sum(Outcome::Accepted));
        line.add(" accepted, ");
        line.add(sum(Outcome::RefusedInvalid) + sum(Outcome::RefusedRepeat));
        line.add(" refused, ");
        for (const OutcomeLabel &o : SANDBOX_ERRORS)
            errors += sum(o.outcome);
    } else {
        line.add(sum(Outcome::Sealed));
        line.add(" sealed, ");
        for (const OutcomeLabel &o : SEALFORM_ERRORS)
            errors += sum(o.outcome);
    }
    line.add(errors);
    line.add(errors == 1 ? " error page; " : " error pages; ");
    if (health.problem == nullptr) {
        line.add("secret ok ");
        line.add(health.fingerprint);
    } else {
        // An error number is told first, in the system's words, since it says most about a file
        // that is missing or unreadable. A problem without a sentence here goes out as its bare
        // word: "no usable secret: no-library; no order-hash library loaded".
        line.add("no usable secret: ");
        if (health.error != 0)
            line.add(std::strerror(health.error));
        else if (std::strcmp(health.problem, "malformed") == 0)
            line.add("ss.txt is shorter than 32 bytes or starts with a zero byte");
        else if (std::strcmp(health.problem, "no-hash") == 0)
            line.add("no hash could be made with it");
        else
            line.add(health.problem); // the library or the sealer: said just below
    }
    line.add("; ");
    if (!sealing.libraryLoaded) {
        line.add("no order-hash library loaded");
        return line.used;
    }
    char path[PATH_MAX];
    line.add(libraryKind(sealing.library));
    line.add(" library ");
    line.add(oneLine(sealing.library.path, path));
    return line.used;
}
