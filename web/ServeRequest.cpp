/*
 * Clears the output's state and fills request.secret before the page runs, since sealing
 * in-process consumes it.
 */
#include "ServeRequest.h"

int serveRequest(PageFunction page, Request &request, const char *secretPath)
{
    request.out.used = 0;
    request.out.failed = false;
    if (request.sealer == nullptr) // a sealer reads its own
        request.secretReading = readSharedSecret(secretPath, request.secret);
    return page(request);
}
