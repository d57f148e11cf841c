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
// database, and whether it runs on valgrind's synthetic CPU.
struct FilterChoice {
    bool fastCgi = false;
    bool database = false;
    bool valgrind = false;
};

namespace web_filters {

#if WEB_HAS_X86_64_FILTERS
constexpr Architecture X86_64{AUDIT_ARCH_X86_64, __X32_SYSCALL_BIT};
inline constexpr auto CGI_FILTER = WEB_SECCOMP_FILTER(X86_64, COMMON, CGI);
inline constexpr auto FASTCGI_FILTER = WEB_SECCOMP_FILTER(X86_64, COMMON, FASTCGI);
inline constexpr auto CGI_VALGRIND_FILTER = WEB_SECCOMP_FILTER(X86_64, VALGRIND, COMMON, CGI);
inline constexpr auto FASTCGI_VALGRIND_FILTER = WEB_SECCOMP_FILTER(X86_64, VALGRIND, COMMON, FASTCGI);
inline constexpr auto CGI_DATABASE_FILTER = WEB_SECCOMP_FILTER(X86_64, COMMON, DATABASE, CGI);
inline constexpr auto FASTCGI_DATABASE_FILTER = WEB_SECCOMP_FILTER(X86_64, COMMON, DATABASE, FASTCGI);
inline constexpr auto CGI_DATABASE_VALGRIND_FILTER =
    WEB_SECCOMP_FILTER(X86_64, VALGRIND, COMMON, DATABASE, CGI);
inline constexpr auto FASTCGI_DATABASE_VALGRIND_FILTER =
    WEB_SECCOMP_FILTER(X86_64, VALGRIND, COMMON, DATABASE, FASTCGI);
#endif

namespace a64 {
namespace t = aarch64;
inline constexpr auto CGI_FILTER = WEB_SECCOMP_FILTER(t::ARCHITECTURE, t::COMMON, t::CGI);
inline constexpr auto FASTCGI_FILTER = WEB_SECCOMP_FILTER(t::ARCHITECTURE, t::COMMON, t::FASTCGI);
inline constexpr auto CGI_DATABASE_FILTER = WEB_SECCOMP_FILTER(t::ARCHITECTURE, t::COMMON, t::DATABASE, t::CGI);
inline constexpr auto FASTCGI_DATABASE_FILTER =
    WEB_SECCOMP_FILTER(t::ARCHITECTURE, t::COMMON, t::DATABASE, t::FASTCGI);
} // namespace a64

} // namespace web_filters

// The filter for that choice; empty where this build has none (x86-64's on
// another machine, and aarch64 on valgrind, whose calls there were never
// measured).
constexpr std::span<const sock_filter> seccompFilter(FilterArchitecture architecture, FilterChoice c)
{
    using namespace web_filters;
    if (architecture == FilterArchitecture::Aarch64) {
        if (c.valgrind)
            return {};
        if (c.database)
            return c.fastCgi ? std::span<const sock_filter>(a64::FASTCGI_DATABASE_FILTER) : a64::CGI_DATABASE_FILTER;
        return c.fastCgi ? std::span<const sock_filter>(a64::FASTCGI_FILTER) : a64::CGI_FILTER;
    }
#if WEB_HAS_X86_64_FILTERS
    if (c.database)
        return c.fastCgi ? (c.valgrind ? std::span<const sock_filter>(FASTCGI_DATABASE_VALGRIND_FILTER) : FASTCGI_DATABASE_FILTER)
                         : (c.valgrind ? std::span<const sock_filter>(CGI_DATABASE_VALGRIND_FILTER) : CGI_DATABASE_FILTER);
    return c.fastCgi ? (c.valgrind ? std::span<const sock_filter>(FASTCGI_VALGRIND_FILTER) : FASTCGI_FILTER)
                     : (c.valgrind ? std::span<const sock_filter>(CGI_VALGRIND_FILTER) : CGI_FILTER);
#else
    return {};
#endif
}

#endif
