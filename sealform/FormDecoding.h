// Decoding of the posted form body and its cutting into fields.
#ifndef SEALFORM_FORM_DECODING_H
#define SEALFORM_FORM_DECODING_H

#include "Memory.h"

#include <cstddef>

// First capacity of an ItemList, and the step it grows by.
extern const std::size_t BUFFER_SIZE;

// One posted field. Both texts point into the decoded body, which splitFormItems
// has cut up with zero bytes, so the body must outlive the items. value is null
// when the field had no equals sign.
struct FormItem {
    const char *name;
    const char *value;
};

// The fields in posting order. capacity is a multiple of BUFFER_SIZE; items
// is null only when memory ran out.
struct ItemList {
    HeapArray<FormItem> items;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

// Decodes a form-encoded text in place and returns it: '+' becomes a blank and
// "%XY" the byte 16 * digit(X) + digit(Y), taken modulo 256, whatever X and Y
// are. The text ends at its first zero byte, decoded or raw. An escape cut
// short by the end of the text is kept as it stands.
char *urlDecode(char *text);

// Cuts a decoded text at its ampersands, and each piece at its first equals
// sign, by writing zero bytes into it. Empty pieces are dropped.
ItemList splitFormItems(char *text);

#endif
