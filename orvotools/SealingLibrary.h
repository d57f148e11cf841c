// Which order-hash library a program loaded: the file that GenerateHash came
// from, and whether it is the kit's stand-in, whose hashes the provider's
// order interface refuses. A live shop must seal with the provider's library,
// put in the stand-in's place (as an alternative for libOrvoTools.so.1), so
// this is shown wherever an operator looks.
#ifndef ORVOTOOLS_SEALING_LIBRARY_H
#define ORVOTOOLS_SEALING_LIBRARY_H

#include <climits>

// The symbol that only the stand-in exports (orvotools/OrvoTools.cpp).
inline constexpr const char *STAND_IN_MARKER = "OrvoToolsStandIn";

struct SealingLibrary {
    // The real file, every link resolved (the name the loader opened is the
    // same on every host: an alternative's link); "(unknown)" when the
    // loader cannot tell.
    char path[PATH_MAX] = {};
    bool standIn = false;
};

// Asks the loader which library GenerateHash is bound to. It looks at links
// on disk, so a program calls it before it confines itself; and it is never
// asked in a CGI run, which would pay for it at every request.
SealingLibrary findSealingLibrary();

#endif
