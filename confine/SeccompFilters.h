// The seccomp filters of the web programs, one per mode, per architecture,
// built at compile time from the allow-lists (confine/AllowLists.h for x86-64,
// confine/AllowListsAarch64.h for aarch64). aarch64's are built on any machine,
// x86-64's where the system headers are x86-64's; the tests run each one
// over every call number.
#ifndef WEB_SECCOMP_FILTERS_H
#define WEB_SECCOMP_FILTERS_H

#include "AllowListsAarch64.h"
#include "SeccompFilter.h"

#include <span>

#if defined(__x86_64__)
#define WEB_HAS_X86_64_FILTERS 1
#include "AllowLists.h"
#else
#define WEB_HAS_X86_64_FILTERS 0
#endif

enum class FilterArchitecture { X86_64, Aarch64 };

// Which filter a confined program installs: its mode, whether it has a
// database, whether it runs on valgrind's synthetic CPU, and, in FastCGI
// mode, whether it asks a sealer for its hashes (a CGI run never does).
struct FilterChoice {
    bool fastCgi = false;
    bool database = false;
    bool valgrind = false;
    bool sealer = false;
};

namespace web_filters {

using seccomp_filter::KILL;
using seccomp_filter::TRAP;

// CGI mode traps what it does not allow, so that a call that the provider's
// library makes ends the page as an error page and is named in the log;
// a FastCGI responder, which runs no library code of its own, is killed.
#if WEB_HAS_X86_64_FILTERS
constexpr Architecture X86_64{AUDIT_ARCH_X86_64, __X32_SYSCALL_BIT};
inline constexpr auto CGI_FILTER = WEB_SECCOMP_FILTER(X86_64, TRAP, COMMON, CGI);
inline constexpr auto FASTCGI_FILTER = WEB_SECCOMP_FILTER(X86_64, KILL, COMMON, FASTCGI);
inline constexpr auto FASTCGI_SEALER_FILTER = WEB_SECCOMP_FILTER(X86_64, KILL, COMMON, SEALER, FASTCGI);
inline constexpr auto CGI_VALGRIND_FILTER = WEB_SECCOMP_FILTER(X86_64, TRAP, VALGRIND, COMMON, CGI);
inline constexpr auto FASTCGI_VALGRIND_FILTER = WEB_SECCOMP_FILTER(X86_64, KILL, VALGRIND, COMMON, FASTCGI);
inline constexpr auto FASTCGI_SEALER_VALGRIND_FILTER =
    WEB_SECCOMP_FILTER(X86_64, KILL, VALGRIND, COMMON, SEALER, FASTCGI);
inline constexpr auto CGI_DATABASE_FILTER = WEB_SECCOMP_FILTER(X86_64, TRAP, COMMON, DATABASE, CGI);
inline constexpr auto FASTCGI_DATABASE_FILTER = WEB_SECCOMP_FILTER(X86_64, KILL, COMMON, DATABASE, FASTCGI);
inline constexpr auto FASTCGI_DATABASE_SEALER_FILTER =
    WEB_SECCOMP_FILTER(X86_64, KILL, COMMON, DATABASE, SEALER, FASTCGI);
inline constexpr auto CGI_DATABASE_VALGRIND_FILTER =
    WEB_SECCOMP_FILTER(X86_64, TRAP, VALGRIND, COMMON, DATABASE, CGI);
inline constexpr auto FASTCGI_DATABASE_VALGRIND_FILTER =
    WEB_SECCOMP_FILTER(X86_64, KILL, VALGRIND, COMMON, DATABASE, FASTCGI);
inline constexpr auto FASTCGI_DATABASE_SEALER_VALGRIND_FILTER =
    WEB_SECCOMP_FILTER(X86_64, KILL, VALGRIND, COMMON, DATABASE, SEALER, FASTCGI);
#endif

namespace a64 {
namespace t = aarch64;
inline constexpr auto CGI_FILTER = WEB_SECCOMP_FILTER(t::ARCHITECTURE, TRAP, t::COMMON, t::CGI);
inline constexpr auto FASTCGI_FILTER = WEB_SECCOMP_FILTER(t::ARCHITECTURE, KILL, t::COMMON, t::FASTCGI);
inline constexpr auto FASTCGI_SEALER_FILTER =
    WEB_SECCOMP_FILTER(t::ARCHITECTURE, KILL, t::COMMON, t::SEALER, t::FASTCGI);
inline constexpr auto CGI_DATABASE_FILTER = WEB_SECCOMP_FILTER(t::ARCHITECTURE, TRAP, t::COMMON, t::DATABASE, t::CGI);
inline constexpr auto FASTCGI_DATABASE_FILTER =
    WEB_SECCOMP_FILTER(t::ARCHITECTURE, KILL, t::COMMON, t::DATABASE, t::FASTCGI);
inline constexpr auto FASTCGI_DATABASE_SEALER_FILTER =
    WEB_SECCOMP_FILTER(t::ARCHITECTURE, KILL, t::COMMON, t::DATABASE, t::SEALER, t::FASTCGI);
} // namespace a64

} // namespace web_filters

// The filter for that choice; empty where this build has none (x86-64's on
// another machine, and aarch64 on valgrind, whose calls there were never
// measured).
constexpr std::span<const sock_filter> seccompFilter(FilterArchitecture architecture, FilterChoice c)
{
    using namespace web_filters;
    using Filter = std::span<const sock_filter>;
    const bool sealer = c.fastCgi && c.sealer;
    if (architecture == FilterArchitecture::Aarch64) {
        if (c.valgrind)
            return {};
        if (!c.fastCgi)
            return c.database ? Filter(a64::CGI_DATABASE_FILTER) : Filter(a64::CGI_FILTER);
        if (c.database)
            return sealer ? Filter(a64::FASTCGI_DATABASE_SEALER_FILTER) : Filter(a64::FASTCGI_DATABASE_FILTER);
        return sealer ? Filter(a64::FASTCGI_SEALER_FILTER) : Filter(a64::FASTCGI_FILTER);
    }
#if WEB_HAS_X86_64_FILTERS
    if (!c.fastCgi) {
        if (c.database)
            return c.valgrind ? Filter(CGI_DATABASE_VALGRIND_FILTER) : Filter(CGI_DATABASE_FILTER);
        return c.valgrind ? Filter(CGI_VALGRIND_FILTER) : Filter(CGI_FILTER);
    }
    if (c.database) {
        if (sealer)
            return c.valgrind ? Filter(FASTCGI_DATABASE_SEALER_VALGRIND_FILTER) : Filter(FASTCGI_DATABASE_SEALER_FILTER);
        return c.valgrind ? Filter(FASTCGI_DATABASE_VALGRIND_FILTER) : Filter(FASTCGI_DATABASE_FILTER);
    }
    if (sealer)
        return c.valgrind ? Filter(FASTCGI_SEALER_VALGRIND_FILTER) : Filter(FASTCGI_SEALER_FILTER);
    return c.valgrind ? Filter(FASTCGI_VALGRIND_FILTER) : Filter(FASTCGI_FILTER);
#else
    return {};
#endif
}

#endif
