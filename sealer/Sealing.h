// What the sealer does for one request: the secret read afresh from ss.txt
// in its working directory, the library's call made under a guard, the
// answer; and the status it gives of itself.
#ifndef SEALER_SEALING_H
#define SEALER_SEALING_H

#include "HashLibrary.h"
#include "SealerProtocol.h"

inline constexpr const char *SEALER_NAME = "OrvoSealer";
inline constexpr const char *SECRET_FILE = "ss.txt";

// How long one call into the library may take before the sealer gives up
// on itself, and the status it then exits with.
inline constexpr unsigned LIBRARY_CALL_SECONDS = 2;
inline constexpr int HUNG_LIBRARY_STATUS = 3;

struct Sealer {
    HashLibrary library;
    bool loaded = false;
    LibraryIdentity identity;
    char libraryProblem[256] = {};
};

// Arms the guard that every library call runs under: a call that has not
// returned within LIBRARY_CALL_SECONDS writes one line on standard error and
// ends the process with HUNG_LIBRARY_STATUS, for systemd to start it afresh.
void guardLibraryCalls();

// Loads the library unless it is loaded: true when it is. The first load
// says which file seals in one line on standard error; a failure at start
// (say) says why, and later failures stay silent, since each request tries
// again.
bool loadLibrary(Sealer &sealer, bool sayFailure);

void sealOrder(Sealer &sealer, const char *const *elements, SealerAnswer &answer);
void sealerStatus(Sealer &sealer, SealerStatus &status);

#endif
