// The pages SealForm must write, built from their defined texts, for tests
// that compare whole pages byte for byte.
#ifndef TESTS_SEALFORM_PAGES_H
#define TESTS_SEALFORM_PAGES_H

#include <string>
#include <utility>
#include <vector>

namespace pages {

extern const std::string HEAD;
extern const std::string EXPLANATION;
extern const std::string NO_LENGTH;
extern const std::string READ_FAILED;
extern const std::string NO_URL;
extern const std::string NO_SECRET;
extern const std::string NO_HASH;

// The page head, the explanation lines when the failure comes after them,
// the message and the back button.
std::string errorPage(const std::string &message);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The sealed order form posting to url, with one row per field, hashed with key.
std::string sealedPage(const std::string &url, const Fields &fields, const std::string &key);

// The hash of the values, as the order-hash library makes it.
std::string hashOf(const std::vector<const char *> &values, const std::string &key);

} // namespace pages

#endif
