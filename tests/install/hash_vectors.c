/* A C program as a merchant would write one against the installed library:
 * prints the hash of each of the design's vectors, then what the calls give
 * back for the inputs that they refuse. */
#include <OrvoTools.h>

#include <stdio.h>

static const char KEY[] = "0123456789abcdef0123456789abcdef";

static void printHash(const char *const *elements, const char *key)
{
    char *hash = GenerateHash(elements, key);
    puts(hash != NULL ? hash : "(null)");
    DestroyHash(hash);
}

int main(void)
{
    const char *const order[] = {"A1001", "12.50", NULL};
    const char *const none[] = {NULL};
    const char *const empty[] = {"", NULL};
    const char *const abc[] = {"ab", "c", NULL};
    const char *const abc2[] = {"a", "bc", NULL};

    printHash(order, KEY);
    printHash(none, KEY);
    printHash(empty, KEY);
    printHash(abc, KEY);
    printHash(abc2, KEY);
    printHash(order, "");
    printHash(order, NULL);
    printHash(NULL, KEY);
    return 0;
}
