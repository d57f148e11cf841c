// The order-hash library of this process, for the programs that make hashes
// themselves: a CGI run, a responder that asks no sealer, OrvoSandbox. It is
// opened by its alternative's name (libOrvoTools.so.1) with dlopen, not
// linked: a responder must start, and answer with an error page, when the
// provider's file is missing; a linked library would stop it at the loader.
#ifndef WEB_ORDER_HASH_H
#define WEB_ORDER_HASH_H

#include "HashLibrary.h"

// Opens the library the first time it is asked for, before the program
// confines itself (the confined program can open no file). Null when it
// cannot be opened; *why (when given) then holds the loader's words.
const HashLibrary *processHashLibrary(const char **why = nullptr);

// GenerateHash and DestroyHash of that library: null, and nothing, where it
// could not be opened.
char *generateHash(const char *const *elements, const char *key);
void destroyHash(char *hash);

// A provider's library may set itself up on its first call: read a file of
// its own, ask for random bytes, start a thread. A confined program may do
// none of that, so it makes a first call before it confines itself, with a
// fixed key and element, and gives the hash back unused. The stand-in needs
// no setting up: a CGI run does not pay for a hash that it would throw away.
void warmUpHashLibrary();

#endif
