// The responder's own answers byte for byte, for a small fixture: two slots
// with a few counts, and the secret of the kit's test vectors, whose
// fingerprint anyone can check (HMAC-SHA-256 of the netstring
// "0:,26:orvokit secret fingerprint," keyed with it, first 16 digits).
#include "MonitorAnswers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/sysmacros.h>

namespace {

// Exactly 32 characters, the length healthOf() reports by default; the expected texts that name
// this key's fingerprint hold only if both constants change together.
constexpr const char *KEY = "0123456789abcdef0123456789abcdef";
constexpr const char *KEY_FINGERPRINT = "963f139965c9a5d7";

// strcpy does not check the size, so a path given here must fit LibraryIdentity::path with its
// ending zero. The device is packed with makedev() from major and minor, and the answers print it
// split again: 254 and 1 come out as "254:1".
LibraryIdentity libraryAt(const char *path, bool standIn, unsigned major, unsigned minor, std::uint64_t inode)
{
    LibraryIdentity library;
    std::strcpy(library.path, path);
    library.device = makedev(major, minor);
    library.inode = inode;
    library.standIn = standIn;
    return library;
}

const LibraryIdentity STAND_IN =
    libraryAt("/usr/lib/x86_64-linux-gnu/orvokit/libOrvoTools.so.1.5.0", true, 254, 1, 1234);
// The minor number 65536 needs more than 16 bits, so the expected "259:65536" also shows that no
// answer narrows the device number on its way to the text.
const LibraryIdentity PROVIDER = libraryAt("/opt/provider/libProviderHash.so.7", false, 259, 65536, 77);

// For the status line tests with a loaded library; the case without one spells out its braces
// itself.
SealingHealth sealing(const SecretHealth &secret, const LibraryIdentity &library)
{
    return {secret, true, library};
}

// Runs one answer function and returns all it wrote, headers and body, as one string. The answer
// comes as a plain function pointer, so its arguments travel behind the void pointer, and the
// function must cast that back to the very type its caller passed. Both statics are shared by all
// calls: each call resets them first and hands back a copy, and two calls must not overlap.
std::string answered(int (*answer)(PageOutput &, const void *), const void *what)
{
    static PageOutput out;
    static std::string text;
    text.clear();
    // The reset must come before the stream is set, since assigning a fresh PageOutput would wipe
    // both members set below.
    out = PageOutput{};
    out.stream = &text;
    // Without a capture the lambda can serve as a plain callback; the string it appends to reaches
    // it through the stream pointer set above. Returning true reports each write as done.
    out.writeStream = [](void *stream, const char *data, std::size_t size) {
        static_cast<std::string *>(stream)->append(data, size);
        return true;
    };
    answer(out, what);
    return text;
}

// Builds the health from a key and from what reading ss.txt is said to have given, without
// touching a file. A null key means no secret at all, with error and length telling why; an empty
// key is a secret that is present but starts with a zero byte, though 32 bytes were read.
SecretHealth healthOf(const char *key, int error = 0, std::size_t length = 32)
{
    std::optional<SharedSecret> secret;
    if (key != nullptr)
        std::strcpy(secret.emplace().text, key);
    return secretHealth(secret, SecretReading{"ss.txt", error, length});
}

// Two responders' slots: 3 + 2 sealed, one error page of two kinds each,
// refusals, durations of 0.2 ms, 3 ms and 20 s, two starts.
struct Fixture {
    CounterSlot slots[2]{};
    // The first pointer is the slot this responder counts in, the second and the number give the
    // whole set that the counters page adds up. Members are initialised in order of declaration,
    // so slots must stay above counters. A copied Fixture would still point into the slots of the
    // one it was copied from.
    Counters counters{&slots[0], slots, 2, true};
    Fixture()
    {
        // Same set, other slot: counts through it land in slots[1], so a page that read one slot
        // alone would show 3 sealed instead of 5.
        const Counters second{&slots[1], slots, 2, true};
        countIn(counters, static_cast<std::size_t>(Outcome::Sealed), 3);
        countIn(second, static_cast<std::size_t>(Outcome::Sealed), 2);
        // Each program lists its own kinds of error page: this count appears on the seal form's
        // page and is absent from the sandbox's, while the no-secret count below appears on both.
        countIn(counters, static_cast<std::size_t>(Outcome::NoUrl));
        countIn(second, static_cast<std::size_t>(Outcome::NoSecret));
        countIn(counters, static_cast<std::size_t>(Outcome::Accepted), 4);
        countIn(second, static_cast<std::size_t>(Outcome::RefusedInvalid));
        countIn(second, static_cast<std::size_t>(Outcome::RefusedRepeat), 2);
        countIn(counters, counter::REFUSED_ADDRESS);
        countIn(second, counter::REFUSED_BOUND, 2);
        // Durations are given in microseconds: 200 is 0.0002 s, 3000 is 0.003 s and 20000000 is 20
        // s, which add up to the expected sum of 20.0032.
        countDuration(counters, 200);
        countDuration(second, 3000);
        countDuration(second, 20000000);
        countIn(counters, counter::STARTED);
        countIn(second, counter::STARTED);
    }
};

// The arguments of answerCounters() in one object, so that a single pointer can carry them through
// answered(). Tests fill it by position, so the order of the members matters; the two with
// defaults stand last and can be left out.
struct CountersCall {
    MonitoredProgram program;
    const Counters *counters;
    SecretHealth health;
    bool openMetrics;
    LibraryIdentity library = STAND_IN;
    bool loaded = true;
};

// The call may be a temporary: answered() runs the answer before it returns, so the pointer to it
// is not used after its life ends.
std::string countersAnswer(const CountersCall &call)
{
    return answered(
        [](PageOutput &out, const void *what) {
            const auto &c = *static_cast<const CountersCall *>(what);
            // The inner braces build a SealingHealth, in the same order as sealing(): secret,
            // whether a library is loaded, library.
            return answerCounters(out, c.program, *c.counters, {c.health, c.loaded, c.library}, c.openMetrics);
        },
        &call);
}

// Like CountersCall, but without program or counters, which answerHealth() does not take.
struct HealthCall {
    SecretHealth health;
    LibraryIdentity library = STAND_IN;
    bool loaded = true;
};

std::string healthAnswer(const HealthCall &call)
{
    return answered(
        [](PageOutput &out, const void *what) {
            const auto &c = *static_cast<const HealthCall *>(what);
            return answerHealth(out, {c.health, c.loaded, c.library});
        },
        &call);
}

// Buckets are cumulative: 0.0002 s is counted from le="0.0005" on, 0.003 s is over 0.0025 and so
// joins at 0.005, making 2, and 20 s is over the last bound and shows up in +Inf alone, making 3.
// The count must equal the +Inf bucket. Both formats share this text, as a histogram's names carry
// no _total.
const std::string DURATIONS = R"(# HELP PREFIX_request_duration_seconds The time a request takes, from its first byte to the end of its page.
# TYPE PREFIX_request_duration_seconds histogram
PREFIX_request_duration_seconds_bucket{le="0.0005"} 1
PREFIX_request_duration_seconds_bucket{le="0.001"} 1
PREFIX_request_duration_seconds_bucket{le="0.0025"} 1
PREFIX_request_duration_seconds_bucket{le="0.005"} 2
PREFIX_request_duration_seconds_bucket{le="0.01"} 2
PREFIX_request_duration_seconds_bucket{le="0.025"} 2
PREFIX_request_duration_seconds_bucket{le="0.05"} 2
PREFIX_request_duration_seconds_bucket{le="0.1"} 2
PREFIX_request_duration_seconds_bucket{le="0.25"} 2
PREFIX_request_duration_seconds_bucket{le="0.5"} 2
PREFIX_request_duration_seconds_bucket{le="1.0"} 2
PREFIX_request_duration_seconds_bucket{le="2.5"} 2
PREFIX_request_duration_seconds_bucket{le="5.0"} 2
PREFIX_request_duration_seconds_bucket{le="10.0"} 2
PREFIX_request_duration_seconds_bucket{le="+Inf"} 3
PREFIX_request_duration_seconds_sum 20.0032
PREFIX_request_duration_seconds_count 3
)";

std::string withPrefix(std::string text, const std::string &prefix)
{
    // The search goes on from the place just replaced, not from the start. A prefix that itself
    // began with "PREFIX" would be found again there and the loop would not end.
    for (std::size_t at = text.find("PREFIX"); at != std::string::npos; at = text.find("PREFIX", at))
        text.replace(at, 6, prefix);
    return text;
}

TEST(MonitorAnswers, SealFormCountersInThePrometheusTextFormat)
{
    const Fixture f;
    // The headers stand outside withPrefix(), while the pieces around DURATIONS are joined inside
    // its argument, so one call fills in the names in all three. Kinds and reasons with no count
    // are still expected, with a 0.
    const std::string expected = "Status: 200 OK\nContent-Type: text/plain; version=0.0.4; charset=utf-8\n"
                                 "Cache-Control: no-store\n\n" + withPrefix(R"(# HELP PREFIX_orders_sealed_total Orders sealed: forms sent with their OrderHash.
# TYPE PREFIX_orders_sealed_total counter
PREFIX_orders_sealed_total 5
# HELP PREFIX_error_pages_total Error pages sent instead of a sealed form, by kind.
# TYPE PREFIX_error_pages_total counter
PREFIX_error_pages_total{kind="no-length"} 0
PREFIX_error_pages_total{kind="read-failed"} 0
PREFIX_error_pages_total{kind="no-url"} 1
PREFIX_error_pages_total{kind="no-secret"} 1
PREFIX_error_pages_total{kind="no-hash"} 0
# HELP PREFIX_requests_refused_total Requests refused without a page, by reason: a peer not on the address list, a deadline passed, records that cannot be read, parameters over the bound.
# TYPE PREFIX_requests_refused_total counter
PREFIX_requests_refused_total{reason="address-list"} 1
PREFIX_requests_refused_total{reason="deadline"} 0
PREFIX_requests_refused_total{reason="protocol"} 0
PREFIX_requests_refused_total{reason="over-bound"} 2
)" + DURATIONS + R"(# HELP PREFIX_responders_started_total Responders started on this socket.
# TYPE PREFIX_responders_started_total counter
PREFIX_responders_started_total 2
# HELP PREFIX_secret_usable Whether a seal can be made with the secret now (1) or not (0).
# TYPE PREFIX_secret_usable gauge
PREFIX_secret_usable 1
# HELP PREFIX_secret_info The fingerprint of the secret in ss.txt: the same on hosts that hold the same secret.
# TYPE PREFIX_secret_info gauge
PREFIX_secret_info{fingerprint="963f139965c9a5d7"} 1
# HELP PREFIX_library_info The order-hash library that makes the hashes, as the process that loaded it tells: the file it mapped (device and inode), and whether it is the kit's stand-in, whose hashes the provider's order interface refuses.
# TYPE PREFIX_library_info gauge
PREFIX_library_info{path="/usr/lib/x86_64-linux-gnu/orvokit/libOrvoTools.so.1.5.0",device="254:1",inode="1234",stand_in="yes"} 1
)", "orvokit_sealform");
    EXPECT_EQ(countersAnswer({MonitoredProgram::SealForm, &f.counters, healthOf(KEY), false}), expected);
}

// The same counts as above in the other format: HELP and TYPE name a counter without _total while
// its samples keep it, the info metrics have a type of their own instead of gauge, and the text
// ends with # EOF. Without a secret, its info metric keeps HELP and TYPE but has no sample, as
// there is no fingerprint to show.
TEST(MonitorAnswers, SandboxCountersInOpenMetricsWithoutASecret)
{
    const Fixture f;
    const std::string expected = "Status: 200 OK\nContent-Type: application/openmetrics-text; version=1.0.0; "
                                 "charset=utf-8\nCache-Control: no-store\n\n" + withPrefix(R"(# HELP PREFIX_verdicts Sealed posts checked, by verdict.
# TYPE PREFIX_verdicts counter
PREFIX_verdicts_total{verdict="accepted"} 4
PREFIX_verdicts_total{verdict="refused-invalid"} 1
PREFIX_verdicts_total{verdict="refused-repeat"} 2
# HELP PREFIX_error_pages Error pages sent instead of a verdict, by kind.
# TYPE PREFIX_error_pages counter
PREFIX_error_pages_total{kind="no-length"} 0
PREFIX_error_pages_total{kind="read-failed"} 0
PREFIX_error_pages_total{kind="no-secret"} 1
PREFIX_error_pages_total{kind="no-hash"} 0
PREFIX_error_pages_total{kind="ledger-failed"} 0
# HELP PREFIX_requests_refused Requests refused without a page, by reason: a peer not on the address list, a deadline passed, records that cannot be read, parameters over the bound.
# TYPE PREFIX_requests_refused counter
PREFIX_requests_refused_total{reason="address-list"} 1
PREFIX_requests_refused_total{reason="deadline"} 0
PREFIX_requests_refused_total{reason="protocol"} 0
PREFIX_requests_refused_total{reason="over-bound"} 2
)" + DURATIONS + R"(# HELP PREFIX_responders_started Responders started on this socket.
# TYPE PREFIX_responders_started counter
PREFIX_responders_started_total 2
# HELP PREFIX_secret_usable Whether a seal can be made with the secret now (1) or not (0).
# TYPE PREFIX_secret_usable gauge
PREFIX_secret_usable 0
# HELP PREFIX_secret The fingerprint of the secret in ss.txt: the same on hosts that hold the same secret.
# TYPE PREFIX_secret info
# HELP PREFIX_library The order-hash library that makes the hashes, as the process that loaded it tells: the file it mapped (device and inode), and whether it is the kit's stand-in, whose hashes the provider's order interface refuses.
# TYPE PREFIX_library info
PREFIX_library_info{path="/opt/provider/libProviderHash.so.7",device="259:65536",inode="77",stand_in="no"} 1
# EOF
)", "orvokit_sandbox");
    EXPECT_EQ(countersAnswer({MonitoredProgram::Sandbox, &f.counters, healthOf(nullptr, EACCES, 0), true, PROVIDER}),
              expected);
}

// The body's one line is what monitors and the guide's loops read: the
// library goes in a header of its own, which leaves it as it was.
TEST(MonitorAnswers, HealthSaysWhetherASealCanBeMadeAndTheFingerprint)
{
    // Ends in a single line end, so that ok and down can add the empty line that closes the
    // headers; the same library line is expected with a usable secret and without one.
    const std::string library =
        "Orvokit-Library: stand-in /usr/lib/x86_64-linux-gnu/orvokit/libOrvoTools.so.1.5.0 (device 254:1, inode 1234)\n";
    const std::string ok =
        "Status: 200 OK\nContent-Type: text/plain; charset=utf-8\nCache-Control: no-store\n" + library + "\n";
    const std::string down = "Status: 503 Service Unavailable\nContent-Type: text/plain; charset=utf-8\n"
                             "Cache-Control: no-store\n" + library + "\n";
    struct Case {
        const char *name;
        HealthCall call;
        std::string answer;
    };
    // Unlike the library line, this text and the next already contain the empty line after the
    // headers, so the table adds just the body.
    const std::string provider = "Status: 200 OK\nContent-Type: text/plain; charset=utf-8\nCache-Control: no-store\n"
                                 "Orvokit-Library: provider /opt/provider/libProviderHash.so.7 (device 259:65536, inode 77)\n\n";
    const std::string none = "Status: 503 Service Unavailable\nContent-Type: text/plain; charset=utf-8\n"
                             "Cache-Control: no-store\nOrvokit-Library: none\n\n";
    // Sets the word directly, without secretHealth(), for problems that do not come from reading
    // ss.txt. The body is expected to show the word as it is, with "-" in place of the
    // fingerprint.
    const auto problem = [](const char *word) {
        SecretHealth health;
        health.problem = word;
        return health;
    };
    // ENOENT is told apart from other errors: EACCES and EISDIR both give "unreadable". With no
    // error, 31 bytes is one short of 32 and gives "malformed", as does a full-length reading
    // whose key starts with a zero byte. Only a usable secret gets status 200.
    const Case cases[] = {
        {"usable", {healthOf(KEY)}, ok + "ok 963f139965c9a5d7\n"},
        {"usable, with the provider's library", {healthOf(KEY), PROVIDER}, provider + "ok 963f139965c9a5d7\n"},
        {"another secret", {healthOf("fedcba9876543210fedcba9876543210")}, ok + "ok 66ad4827fe5d94a7\n"},
        {"no ss.txt", {healthOf(nullptr, ENOENT, 0)}, down + "no-secret -\n"},
        {"unreadable", {healthOf(nullptr, EACCES, 0)}, down + "unreadable -\n"},
        {"a folder", {healthOf(nullptr, EISDIR, 0)}, down + "unreadable -\n"},
        {"short", {healthOf(nullptr, 0, 31)}, down + "malformed -\n"},
        {"an empty key", {healthOf("")}, down + "malformed -\n"},
        // A sealer's words, or its silence: no library to name then.
        {"no library", {problem("no-library"), {}, false}, none + "no-library -\n"},
        {"no sealer", {problem("no-sealer"), {}, false}, none + "no-sealer -\n"},
        {"a sealer too slow", {problem("sealer-timeout"), {}, false}, none + "sealer-timeout -\n"},
    };
    for (const Case &c : cases) {
        // EXPECT_EQ does not stop the loop, so a failure needs the name of its row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(healthAnswer(c.call), c.answer);
    }
}

// A file name may hold any byte but '/' and zero: what would end a line, or
// a label's value, must not.
TEST(MonitorAnswers, ALibraryPathWithQuotesAndLineEndsKeepsEachAnswerWellFormed)
{
    // As bytes, the path is a"b\c, a line end, then d/lib.so. The label value escapes all three
    // odd characters; the header and the status line, which have no quoting, keep the quote and
    // the backslash and turn the line end into "?".
    const LibraryIdentity odd = libraryAt("/opt/a\"b\\c\nd/lib.so", false, 8, 1, 9);
    const Fixture f;
    const std::string metrics = countersAnswer({MonitoredProgram::SealForm, &f.counters, healthOf(KEY), false, odd});
    // The line ends at both sides of the text searched for make it match a whole line, so a raw
    // line end in the label would make the search fail.
    EXPECT_NE(metrics.find("\norvokit_sealform_library_info{path=\"/opt/a\\\"b\\\\c\\nd/lib.so\",device=\"8:1\",inode=\"9\","
                           "stand_in=\"no\"} 1\n"),
              std::string::npos)
        << metrics;
    const std::string health = healthAnswer({healthOf(KEY), odd});
    // Running on into the empty line and "ok " shows that the path neither ended the headers early
    // nor pushed the body out of place.
    EXPECT_NE(health.find("\nOrvokit-Library: provider /opt/a\"b\\c?d/lib.so (device 8:1, inode 9)\n\nok "),
              std::string::npos)
        << health;
    CounterSlot slot{};
    // One slot serves as both the responder's own and the whole set of one; nothing is counted in
    // it, which gives the plural "0 error pages" below.
    const Counters own{&slot, &slot, 1, true};
    char buffer[256];
    const std::size_t length = statusText(buffer, sizeof buffer, MonitoredProgram::SealForm, own, sealing(healthOf(KEY), odd));
    EXPECT_EQ(std::string(buffer, length),
              "serving; 0 sealed, 0 error pages; secret ok 963f139965c9a5d7; provider library /opt/a\"b\\c?d/lib.so");
}

TEST(MonitorAnswers, OpenMetricsOnlyWhenAcceptAsksForIt)
{
    EXPECT_FALSE(wantsOpenMetrics(nullptr));
    EXPECT_FALSE(wantsOpenMetrics("text/plain;version=0.0.4;q=0.5,*/*;q=0.1"));
    EXPECT_TRUE(wantsOpenMetrics("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                                 "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"));
}

TEST(MonitorAnswers, StatusLineCountsThisResponderAlone)
{
    CounterSlot slots[2]{};
    const Counters own{&slots[0], slots, 2, true};
    // Its 99 sealed orders are there to be left out: adding up the set would give 1,333 instead of
    // the expected 1,234.
    const Counters other{&slots[1], slots, 2, true};
    countIn(own, static_cast<std::size_t>(Outcome::Sealed), 1234);
    countIn(other, static_cast<std::size_t>(Outcome::Sealed), 99);
    // A count of one checks the singular, "1 error page".
    countIn(own, static_cast<std::size_t>(Outcome::NoLength), 1);
    // Sealed and accepted orders sit in the same slot here, and the program passed to statusText()
    // picks which are told: sealed for the seal form, accepted and refused for the sandbox. A
    // million needs two thousands separators.
    countIn(own, static_cast<std::size_t>(Outcome::Accepted), 1000000);
    countIn(own, static_cast<std::size_t>(Outcome::RefusedRepeat), 2);
    // Longer texts are cut, so a new case must stay within 255 characters to be compared whole.
    char buffer[256];
    struct Case {
        MonitoredProgram program;
        SecretHealth health;
        LibraryIdentity library;
        const char *text;
    };
    // The status line says more than the health answer's one word: EACCES appears as the system's
    // own message, and a reading of 12 bytes without an error as a sentence about ss.txt.
    const Case cases[] = {
        {MonitoredProgram::SealForm, healthOf(KEY), STAND_IN,
         "serving; 1,234 sealed, 1 error page; secret ok 963f139965c9a5d7; stand-in library "
         "/usr/lib/x86_64-linux-gnu/orvokit/libOrvoTools.so.1.5.0"},
        {MonitoredProgram::SealForm, healthOf(nullptr, EACCES, 0), PROVIDER,
         "serving; 1,234 sealed, 1 error page; no usable secret: Permission denied; provider library "
         "/opt/provider/libProviderHash.so.7"},
        {MonitoredProgram::SealForm, healthOf(nullptr, 0, 12), PROVIDER,
         "serving; 1,234 sealed, 1 error page; no usable secret: ss.txt is shorter than 32 bytes or starts with a zero "
         "byte; provider library /opt/provider/libProviderHash.so.7"},
        {MonitoredProgram::Sandbox, healthOf(KEY), STAND_IN,
         "serving; 1,000,000 accepted, 2 refused, 1 error page; secret ok 963f139965c9a5d7; stand-in library "
         "/usr/lib/x86_64-linux-gnu/orvokit/libOrvoTools.so.1.5.0"},
    };
    // A sealer that cannot be asked, or has no library: said so.
    SecretHealth unreachable;
    // With no error number or reading behind it, the word itself is what the status line shows.
    unreachable.problem = "no-sealer";
    // Both arguments of std::string are evaluated before it reads the buffer, so the text is
    // already written when it is copied.
    EXPECT_EQ(std::string(buffer, statusText(buffer, sizeof buffer, MonitoredProgram::SealForm, own, {unreachable, false, {}})),
              "serving; 1,234 sealed, 1 error page; no usable secret: no-sealer; no order-hash library loaded");
    for (const Case &c : cases) {
        const std::size_t length = statusText(buffer, sizeof buffer, c.program, own, sealing(c.health, c.library));
        EXPECT_EQ(std::string(buffer, length), c.text);
    }
    // Cut to fit, never past the buffer.
    char small[12];
    // Of the 12 bytes one goes to the ending zero, which leaves 11 characters, "serving; 1,". The
    // value returned is the length written, not the length the whole text would have had, so
    // callers can use it directly to read the buffer.
    EXPECT_EQ(statusText(small, sizeof small, MonitoredProgram::SealForm, own, sealing(healthOf(KEY), STAND_IN)), 11u);
    EXPECT_STREQ(small, "serving; 1,");
}

} // namespace
