// PLACEHOLDER (lead): replaced by the sealer branch's file on merge.
#include "SealerClient.h"
void askToSeal(SealerConnection &, const char *const *, std::int64_t, SealerAnswer &answer) { answer.verdict = SealerVerdict::Unreachable; }
void askSealerStatus(SealerConnection &, std::int64_t, SealerStatus &status) { status.reached = SealerVerdict::Unreachable; }
bool connectToSealer(SealerConnection &) { return false; }
