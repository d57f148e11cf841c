#include "OrderCheck.h"

#include "Hash.h"

#include <algorithm>
#include <cstring>
#include <nettle/memops.h>

std::vector<FieldRole> fieldRoles(const std::vector<PostedField> &fields)
{
    std::vector<FieldRole> roles;
    roles.reserve(fields.size());
    bool sealSeen = false;
    for (const PostedField &field : fields) {
        if (field.name == "OrderHash" && !sealSeen) {
            sealSeen = true;
            roles.push_back(FieldRole::OrderHash);
        } else if (field.name == "submitButton") {
            roles.push_back(FieldRole::SubmitButton);
        } else if (field.value.empty()) {
            roles.push_back(FieldRole::Empty);
        } else {
            roles.push_back(FieldRole::Hashed);
        }
    }
    return roles;
}

Verdict checkOrderHash(const std::vector<PostedField> &fields, const std::vector<FieldRole> &roles,
                       const char *secret)
{
    const PostedField *posted = nullptr;
    std::vector<const char *> elements;
    // Sized once, as the field list is: a huge post has a million of them.
    elements.reserve(static_cast<std::size_t>(std::count(roles.begin(), roles.end(), FieldRole::Hashed)) + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (roles[i] == FieldRole::OrderHash)
            posted = &fields[i];
        else if (roles[i] == FieldRole::Hashed)
            elements.push_back(fields[i].value.data()); // ends with a zero byte
    }
    elements.push_back(nullptr);

    if (posted == nullptr || posted->value.empty())
        return Verdict::NoOrderHash;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (roles[i] == FieldRole::Hashed && fields[i].value.find('\0') != std::string_view::npos)
            return Verdict::ZeroByte;
    }

    const WipedHash expected(generateHash(elements.data(), secret));
    if (!expected)
        return Verdict::NoHash;
    // The length is no secret; the bytes are compared in constant time, so
    // that the time of an answer tells nothing of how much of a guess was right.
    const std::size_t length = std::strlen(expected.get());
    if (posted->value.size() != length)
        return Verdict::Mismatch;
    return memeql_sec(posted->value.data(), expected.get(), length) ? Verdict::Valid : Verdict::Mismatch;
}
