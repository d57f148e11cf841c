// The pages SealForm must write, assembled from their texts, so that a test
// case can state its whole expected page in one line.
#ifndef TESTS_EXPECTED_PAGE_H
#define TESTS_EXPECTED_PAGE_H

#include <string>
#include <utility>
#include <vector>

extern const std::string TEST_SECRET; // 32 bytes

extern const std::string NO_LENGTH;
extern const std::string READ_FAILED;
extern const std::string NO_URL;
extern const std::string NO_SECRET;
extern const std::string NO_HASH;

// An error page; the last three errors come after the explanation lines.
std::string errorPage(const std::string &message);

using Row = std::pair<std::string, std::string>; // field name, value as posted (decoded)

// The order hash of values, keyed with key.
std::string orderHash(const std::vector<std::string> &values, const std::string &key = TEST_SECRET);

// A page as the browser gets it: the web server has taken the CGI header.
std::string withoutCgiHeader(const std::string &page);

// The sealed order form posting to url, with one row per field; the hash is
// made over the rows' values with key.
std::string formPage(const std::string &url, const std::vector<Row> &rows, const std::string &key = TEST_SECRET);

#endif
