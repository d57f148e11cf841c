#include "ServeRequest.h"

int serveRequest(PageFunction page, Request &request, const char *secretPath)
{
    request.out.used = 0;
    request.out.failed = false;
    request.secretReading = readSharedSecret(secretPath, request.secret);
    return page(request);
}
