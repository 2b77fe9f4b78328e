// Bounded wide-string operations: the one way text enters the launcher's fixed buffers.
#include "support/bounded_string.h"

#include <stdlib.h>
#include <wchar.h>

#include "support/fatal.h"

namespace {

size_t wide_length(const wchar_t* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// Stores the source after `length` code units of the destination, testing before each store
// that the code unit and the terminator after it still fit.
void store_from(wchar_t* destination, size_t length, const wchar_t* source, size_t capacity) {
    for (; *source != 0; ++source) {
        if (length + 2 > capacity) {
            internal_limit_exceeded();
        }
        destination[length++] = *source;
    }
    if (length + 1 > capacity) {
        internal_limit_exceeded();
    }
    destination[length] = 0;
}

}  // namespace

void copy_wide_bounded(wchar_t* destination, const wchar_t* source, size_t capacity) {
    store_from(destination, 0, source, capacity);
}

void append_wide_bounded(wchar_t* destination, const wchar_t* source, size_t capacity) {
    store_from(destination, wide_length(destination), source, capacity);
}

void append_wide_char_bounded(wchar_t* destination, wchar_t code_unit, size_t capacity) {
    const wchar_t one[2] = {code_unit, 0};
    append_wide_bounded(destination, one, capacity);
}

void widen_append_bounded(wchar_t* destination, const char* source, size_t capacity) {
    for (; *source != 0; ++source) {
        const char one_byte[2] = {*source, 0};
        wchar_t converted[2] = {0, 0};
        if (mbstowcs(converted, one_byte, 2) != 1) {
            abnormal_exit();
        }
        append_wide_char_bounded(destination, converted[0], capacity);
    }
}

void require_terminated(const wchar_t* buffer, size_t capacity) {
    if (wmemchr(buffer, 0, capacity) == nullptr) {
        internal_limit_exceeded();
    }
}
