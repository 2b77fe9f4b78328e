// UTF-8 decoding and UTF-16 encoding for the packer's texts: file names, version strings.
#pragma once

#include <cstddef>
#include <string>

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// Decodes one UTF-8 sequence at bytes[at]; returns its length, 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(const std::string& bytes, std::size_t at, char32_t& code_point);

// Appends code_point as one UTF-16 code unit or a surrogate pair.
void append_utf16(std::u16string& out, char32_t code_point);

// The UTF-16 form of text; false, with out unspecified, when text is not valid UTF-8.
bool utf8_to_utf16(const std::string& text, std::u16string& out);
