// Reading a post of a known length, whatever carries it.
#ifndef WEB_POST_BODY_H
#define WEB_POST_BODY_H

#include "Memory.h"
#include "Request.h"

#include <cstddef>

// Reads exactly length bytes and puts a zero byte after them; null when the
// body ends or fails first, or memory runs out. Memory grows with the bytes
// that arrive, never ahead of them, so a lying length costs nothing.
HeapArray<char> readPost(const Request &request, std::size_t length);

// A body reader over a file descriptor (CGI's standard input).
BodyReader fdBodyReader(int fd);

#endif
