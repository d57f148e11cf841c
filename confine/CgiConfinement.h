// The CGI-mode step of a web program's main: after ss.txt is read, before
// the first byte of the post.
#ifndef WEB_CGI_CONFINEMENT_H
#define WEB_CGI_CONFINEMENT_H

#include "Confinement.h"
#include "StandardError.h"

#include <cerrno>
#include <cstring>
#include <string_view>

// The status of a CGI run that refused to read a request it could not confine.
constexpr int UNCONFINED_STATUS = 2;

// True when the program may go on: confined, or built for a machine or run
// on a kernel that has no seccomp. False when a kernel that has seccomp
// refused it: the program has said why on standard error (the web server's
// error log), must write no page and ends with UNCONFINED_STATUS.
inline bool confineCgiRun(std::string_view program, const DatabaseAccess *database)
{
#if ORVO_CONFINE_CGI
    if (confine(ConfinementRules{ConfinedMode::Cgi, nullptr, database}) == ConfinementResult::Failed) {
        sayOnStandardError({program, ": cannot confine itself, so it reads no request: ", std::strerror(errno)});
        return false;
    }
#else
    (void)program;
    (void)database;
#endif
    return true;
}

#endif
