// A seccomp-BPF program built at compile time from tables of rules, one rule
// per system call (or per case of one), so that installing it costs the
// process no work. The numbers are those of the architecture that the filter
// names, so a machine can build another's filters too (the tests do).
#ifndef WEB_SECCOMP_FILTER_H
#define WEB_SECCOMP_FILTER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <span>

// What a call's argument must be for a rule to apply: none of some bits set,
// some of them set, or one exact value. Only the low 32 bits are looked at.
struct Condition {
    enum Test : std::uint8_t { NONE, NONE_OF, ANY_OF, EQUALS } test = NONE;
    int argument = 0;
    std::uint32_t value = 0;
};

// One call, allowed or answered with an error, always or only when its
// conditions hold. The first rule that applies decides; a call that no rule
// allows meets the filter's own end: killed (FastCGI), or trapped (CGI).
struct Rule {
    int call;
    std::uint32_t action = SECCOMP_RET_ALLOW;
    Condition first{};
    Condition second{};
};

constexpr Rule allow(int call) { return {call}; }
// Allowed while none of bits is set in one argument (the flags of openat, say).
constexpr Rule allowUnless(int call, int argument, std::uint32_t bits)
{
    return {call, SECCOMP_RET_ALLOW, {Condition::NONE_OF, argument, bits}};
}
// Allowed while some of bits is set in one argument (a size of at least a
// power of two, say).
constexpr Rule allowWhenAny(int call, int argument, std::uint32_t bits)
{
    return {call, SECCOMP_RET_ALLOW, {Condition::ANY_OF, argument, bits}};
}
// Allowed when an argument has this value (a command of fcntl, say).
constexpr Rule allowWhen(int call, int argument, std::uint32_t value)
{
    return {call, SECCOMP_RET_ALLOW, {Condition::EQUALS, argument, value}};
}
// Allowed when two arguments have these values (a socket option's level and name).
constexpr Rule allowWhen(int call, int argument, std::uint32_t value, int argument2, std::uint32_t value2)
{
    return {call, SECCOMP_RET_ALLOW, {Condition::EQUALS, argument, value}, {Condition::EQUALS, argument2, value2}};
}
// Not run, but answered with error, for calls whose failure the caller
// shrugs off: the process goes on where killing it would lose its requests.
constexpr Rule refuse(int call, int error)
{
    return {call, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)};
}

// The architecture that a filter is for: its value in seccomp_data.arch, and
// the bit that marks its calls made under a second ABI of its own (x86-64's
// x32), none where there is no such ABI.
struct Architecture {
    std::uint32_t audit;
    std::uint32_t secondAbiBit = 0;
};

namespace seccomp_filter {

constexpr std::uint32_t KILL = SECCOMP_RET_KILL_PROCESS;
// SIGSYS to the thread that made the call, whose handler ends the run
// (web/RefusedCall.h).
constexpr std::uint32_t TRAP = SECCOMP_RET_TRAP;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse)
{
    return {code, ifTrue, ifFalse, k};
}

constexpr std::uint32_t argumentLow(int argument)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument); // little-endian: low half first
}

constexpr std::size_t conditionCount(const Rule &rule)
{
    return (rule.first.test != Condition::NONE ? 1 : 0) + (rule.second.test != Condition::NONE ? 1 : 0);
}

// A rule without conditions: the call's test and the action. With them: the
// call's test, a load and a test per condition, the action, and the reload
// of the call's number that a failed condition jumps to, for the next rule.
constexpr std::size_t ruleLength(const Rule &rule)
{
    const std::size_t conditions = conditionCount(rule);
    return conditions == 0 ? 2 : 2 * conditions + 3;
}

constexpr std::size_t headerLength(Architecture architecture) { return architecture.secondAbiBit != 0 ? 6 : 4; }

constexpr std::size_t filterLength(Architecture architecture, std::initializer_list<std::span<const Rule>> tables)
{
    std::size_t length = headerLength(architecture) + 1;
    for (const std::span<const Rule> table : tables)
        for (const Rule &rule : table)
            length += ruleLength(rule);
    return length;
}

// The program: the architecture checked (a call made under another ABI has
// other numbers), calls of a second ABI (x32) killed, then each rule;
// anything else meets otherwise (KILL or TRAP). A call under another ABI is
// never a library's habit, and its number would name another call: killed
// in every mode.
template <std::size_t LENGTH>
constexpr std::array<sock_filter, LENGTH> build(Architecture architecture, std::uint32_t otherwise,
                                                std::initializer_list<std::span<const Rule>> tables)
{
    std::array<sock_filter, LENGTH> f{};
    std::size_t at = 0;
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    f[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, architecture.audit, 1, 0);
    f[at++] = statement(BPF_RET | BPF_K, KILL);
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    if (architecture.secondAbiBit != 0) {
        f[at++] = jump(BPF_JMP | BPF_JGE | BPF_K, architecture.secondAbiBit, 0, 1);
        f[at++] = statement(BPF_RET | BPF_K, KILL);
    }
    for (const std::span<const Rule> table : tables) {
        for (const Rule &rule : table) {
            const auto call = static_cast<std::uint32_t>(rule.call);
            const std::size_t conditions = conditionCount(rule);
            f[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, static_cast<std::uint8_t>(ruleLength(rule) - 1));
            std::size_t i = 0;
            for (const Condition &condition : {rule.first, rule.second}) {
                if (condition.test == Condition::NONE)
                    continue;
                // From this test to the reload at the rule's end.
                const auto toReload = static_cast<std::uint8_t>(2 * (conditions - i) - 1);
                f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, argumentLow(condition.argument));
                const std::uint16_t test = condition.test == Condition::EQUALS ? BPF_JEQ : BPF_JSET;
                f[at++] = condition.test == Condition::NONE_OF
                              ? jump(BPF_JMP | BPF_JSET | BPF_K, condition.value, toReload, 0)
                              : jump(BPF_JMP | test | BPF_K, condition.value, 0, toReload);
                ++i;
            }
            f[at++] = statement(BPF_RET | BPF_K, rule.action);
            if (conditions > 0)
                f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        }
    }
    f[at++] = statement(BPF_RET | BPF_K, otherwise);
    return f;
}

} // namespace seccomp_filter

// A filter for an architecture made of these tables, in this order, and
// what it does with any other call (seccomp_filter::KILL or TRAP).
#define WEB_SECCOMP_FILTER(ARCHITECTURE, OTHERWISE, ...)                                                            \
    seccomp_filter::build<seccomp_filter::filterLength(ARCHITECTURE, {__VA_ARGS__})>(ARCHITECTURE, OTHERWISE,       \
                                                                                      {__VA_ARGS__})

template <std::size_t LENGTH> sock_fprog filterProgram(const std::array<sock_filter, LENGTH> &filter)
{
    return {static_cast<unsigned short>(LENGTH), const_cast<sock_filter *>(filter.data())};
}

#endif
