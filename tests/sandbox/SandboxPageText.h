// The sandbox's page texts as a browser receives them, and the secret the
// sandbox tests use, for the tests that compare whole pages.
#ifndef TESTS_SANDBOX_PAGE_TEXT_H
#define TESTS_SANDBOX_PAGE_TEXT_H

#include "OrvoTools.h"

#include <string>
#include <vector>

// Its 32 characters are exactly what the sandbox asks of ss.txt, so dropping one with substr(1)
// gives the 31-byte secret that tests expect to be refused. It must hold no zero byte, because
// hashOf passes it as a C string.
inline const std::string KEY = "0123456789abcdef0123456789abcdef";

// Tests compare a status line with the first size() bytes of the output, so the line break belongs
// to the text and nothing may come before it.
inline const std::string STATUS_OK = "Status: 200 OK\n";
inline const std::string STATUS_REPEAT = "Status: 409 Conflict\n";
inline const std::string STATUS_INVALID = "Status: 422 Unprocessable Content\n";
inline const std::string STATUS_ERROR = "Status: 500 Internal Server Error\n";

// The headers after the status line, and the page up to its heading.
inline const std::string HEAD = "Content-Type: text/html; charset=utf-8\n"
                                "Cache-Control: no-store\n"
                                "\n"
                                "<!DOCTYPE html>\n"
                                "<html>\n"
                                "<head>\n"
                                "<meta charset=\"utf-8\">\n"
                                "<title>ORVO sandbox</title>\n"
                                "<style>\n"
                                "body { font-family: sans-serif; margin: 2em; }\n"
                                "table { border-collapse: collapse; }\n"
                                "td, th { border: 1px solid #999; padding: 0.2em 0.6em; text-align: left; }\n"
                                "#fields td:last-child { white-space: nowrap; }\n"
                                "#fields td:nth-child(2), .order td:nth-child(2) { overflow-wrap: anywhere; }\n"
                                "</style>\n"
                                "</head>\n"
                                "<body>\n";
inline const std::string END = "<p>This is the kit's local sandbox: it checks a sealed post as the ORVO does, "
                               "with the shared secret in ss.txt beside it.</p>\n"
                               "</body>\n"
                               "</html>\n";
// The relative link is what a page holds when the request has no SCRIPT_NAME; it stands between
// the table of fields and END.
inline const std::string LINK = "<p><a href=\"OrvoSandbox\">All orders received</a></p>\n";

// The tags and line break are included so that a search finds the heading itself, and so that
// INVALID + MISMATCH matches only when the reason follows directly.
inline const std::string VALID = "<h1>OrderHash is valid</h1>\n";
inline const std::string INVALID = "<h1>Validation error</h1>\n";
inline const std::string FAILED = "<h1>Sandbox error</h1>\n";

// The seal of values, made with KEY.
inline std::string hashOf(std::vector<const char *> values)
{
    // The null pointer ends the list for GenerateHash. The vector is taken by value, so the
    // caller's list stays as it was.
    values.push_back(nullptr);
    char *hash = GenerateHash(values.data(), KEY.c_str());
    // The text is copied before DestroyHash gives up the library's buffer; the pointer may not be
    // used after that.
    std::string text = hash;
    DestroyHash(hash);
    return text;
}

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

#endif
