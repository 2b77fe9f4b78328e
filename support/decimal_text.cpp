// Decimal text of integers: digits produced backwards into a scratch buffer, then copied.
#include "support/decimal_text.h"

#include <stdlib.h>

#include "support/fatal.h"

void format_decimal(char* text, size_t capacity, int64_t value, unsigned minimum_digits) {
    char digits[24];  // 20 digits of 2^64 and room to spare
    size_t count = 0;
    // Negated as unsigned, so the most negative value keeps its digits.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && count < sizeof digits);
    while (count < minimum_digits && count < sizeof digits) {
        digits[count++] = '0';
    }
    const size_t length = count + (value < 0 ? 1 : 0);
    if (length + 1 > capacity || count < minimum_digits) {
        internal_limit_exceeded();
    }
    size_t position = 0;
    if (value < 0) {
        text[position++] = '-';
    }
    while (count > 0) {
        text[position++] = digits[--count];
    }
    text[position] = 0;
}
