// Reading the post as the sandbox takes it: CONTENT_LENGTH bytes of the request's body.
#ifndef SANDBOX_POST_READING_H
#define SANDBOX_POST_READING_H

#include "Request.h"

#include <string>

enum class PostStatus {
    Read,
    NoLength,   // CONTENT_LENGTH unset, not a number, zero, or past 2^31 - 1
    ReadFailed, // the input ended or failed before CONTENT_LENGTH bytes
};

struct Post {
    PostStatus status = PostStatus::NoLength;
    std::string body;
};

// CONTENT_LENGTH must be decimal digits alone. Memory grows with the bytes
// that arrive, never ahead of them, so a lying length costs nothing; bytes
// past the length are not read.
Post readSandboxPost(const Request &request);

#endif
