// The ORVO's check of a sealed post: which fields were sealed, and whether
// the posted OrderHash is the one their values make.
#ifndef SANDBOX_ORDER_CHECK_H
#define SANDBOX_ORDER_CHECK_H

#include "BrowserForm.h"

#include <vector>

// What a posted field is to the check.
enum class FieldRole : unsigned char {
    OrderHash,    // the seal: the first field named OrderHash
    Hashed,       // a sealed value
    SubmitButton, // a submitButton field, never sealed
    Empty,        // an empty value, never sealed
};

// The role of each field, one for one. SealForm writes its OrderHash row
// before the order rows, so a later field of that name is an order field
// that was sealed like any other.
std::vector<FieldRole> fieldRoles(const std::vector<PostedField> &fields);

enum class Verdict {
    Valid,
    NoOrderHash,  // no OrderHash field, or an empty one
    ZeroByte,     // a sealed value holds a zero byte, which no sealed text can
    Mismatch,     // the values are not the ones that were sealed, in that order
    NoHash,       // the library made no hash (an empty secret, say)
};

// Recomputes the hash over the Hashed values in posting order, keyed with
// secret, and compares it with the posted one in constant time.
Verdict checkOrderHash(const std::vector<PostedField> &fields, const std::vector<FieldRole> &roles,
                       const char *secret);

#endif
