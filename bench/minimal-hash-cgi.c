/* The floor with the order-hash library: the minimal CGI program plus what
 * SealForm cannot do without, reading the secret and one GenerateHash over
 * the order's values, against the same shared libOrvoTools. The benchmark
 * writes the page (page.inc) and the values (values.inc, C string literals
 * separated by commas) and builds this program itself. What SealForm costs
 * beyond this is its own code and runtime, not the library's. */
#include "OrvoTools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static const char PAGE[] =
#include "page.inc"
    ;

static const char *const VALUES[] = {
#include "values.inc"
    NULL,
};

int main(void)
{
    const char *text = getenv("CONTENT_LENGTH");
    long length = text ? strtol(text, NULL, 10) : 0;
    if (length <= 0)
        return 1;
    char *body = malloc((size_t)length + 1);
    if (body == NULL)
        return 1;
    long got = 0;
    while (got < length) {
        ssize_t n = read(STDIN_FILENO, body + got, (size_t)(length - got));
        if (n <= 0)
            return 1;
        got += n;
    }
    body[got] = '\0';

    char secret[33];
    int fd = open("ss.txt", O_RDONLY);
    if (fd < 0 || read(fd, secret, 32) != 32)
        return 1;
    close(fd);
    secret[32] = '\0';
    char *hash = GenerateHash(VALUES, secret);
    if (hash == NULL)
        return 1;

    size_t left = sizeof PAGE - 1;
    const char *p = PAGE;
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n <= 0)
            return 1;
        p += n;
        left -= (size_t)n;
    }
    DestroyHash(hash);
    free(body);
    return 0;
}
