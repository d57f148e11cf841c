/* The floor that SealForm is measured against: the least a CGI program can
 * do for the same request. It reads the post that CONTENT_LENGTH announces
 * and answers with a fixed page of the same size as SealForm's, in plain C
 * against nothing but libc. The benchmark writes the page into page.inc (a C
 * string literal) and builds this program itself. */
#include <stdlib.h>
#include <unistd.h>

static const char PAGE[] =
#include "page.inc"
    ;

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
    size_t left = sizeof PAGE - 1;
    const char *p = PAGE;
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n <= 0)
            return 1;
        p += n;
        left -= (size_t)n;
    }
    free(body);
    return 0;
}
