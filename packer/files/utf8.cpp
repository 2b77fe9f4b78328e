// The packer's UTF-8 decoder and UTF-16 encoder.
#include "packer/files/utf8.h"

// Turns UTF-8 bytes into UTF-16 one code point at a time: utf8_to_utf16 walks the text, takes a
// code point and its length from decode_utf8 and hands the code point to append_utf16. A length of
// 0 stops the walk with false. decode_utf8 reads the lead byte before it checks a length, so at
// must lie inside the text.
std::size_t decode_utf8(const std::string& bytes, std::size_t at, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3F);
    }
    // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, and are refused.
    if (code_point < minimum || code_point > MAX_CODE_POINT) return 0;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
    return length;
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out += static_cast<char16_t>(code_point);
    } else {
        // For U+1F600 this leaves 0xF600, which gives the pair D83D DE00.
        code_point -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code_point >> 10));
        out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    }
}

bool utf8_to_utf16(const std::string& text, std::u16string& out) {
    out.clear();
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(text, at, code_point);
        if (length == 0) return false;
        append_utf16(out, code_point);
        at += length;
    }
    return true;
}
