/* The FastCGI floor that SealForm's FastCGI mode is measured against: the
 * least a libfcgi responder can do for the same request. Per request it reads
 * the post that CONTENT_LENGTH announces and answers with a fixed page of the
 * same size as SealForm's, using libfcgi's re-entrant calls as SealForm does.
 * The benchmark writes the page into page.inc (a C string literal) and
 * builds this program itself; it serves the listening socket on standard
 * input, as spawn-fcgi hands it over. */
#include <fcgiapp.h>
#include <stdlib.h>

static const char PAGE[] =
#include "page.inc"
    ;

int main(void)
{
    if (FCGX_Init() != 0)
        return 1;
    FCGX_Request request;
    if (FCGX_InitRequest(&request, 0, 0) != 0)
        return 1;
    while (FCGX_Accept_r(&request) >= 0) {
        const char *text = FCGX_GetParam("CONTENT_LENGTH", request.envp);
        long length = text ? strtol(text, NULL, 10) : 0;
        char *body = length > 0 ? malloc((size_t)length) : NULL;
        int got = 0;
        if (body != NULL)
            got = FCGX_GetStr(body, (int)length, request.in);
        if (body != NULL && got == length)
            FCGX_PutStr(PAGE, (int)sizeof PAGE - 1, request.out);
        else
            FCGX_SetExitStatus(1, request.out);
        free(body);
        FCGX_Finish_r(&request);
    }
    return 0;
}
