/* An order-hash library that misbehaves on demand, for the sealer's tests:
 * the first element "hang" never returns, "crash" ends the process with
 * SIGSEGV; any other order gets "faulty:" and its first element. */
#include "OrvoTools.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FAULTY_EXPORT __attribute__((visibility("default")))

FAULTY_EXPORT char *GenerateHash(const char *const *elements, const char *key)
{
    if (elements == NULL || key == NULL || key[0] == '\0')
        return NULL;
    const char *first = elements[0] != NULL ? elements[0] : "";
    if (strcmp(first, "hang") == 0)
        for (;;)
            pause();
    if (strcmp(first, "crash") == 0)
        raise(SIGSEGV);
    char *hash = malloc(strlen("faulty:") + strlen(first) + 1);
    if (hash != NULL) {
        strcpy(hash, "faulty:");
        strcat(hash, first);
    }
    return hash;
}

FAULTY_EXPORT void DestroyHash(char *hash)
{
    free(hash);
}
