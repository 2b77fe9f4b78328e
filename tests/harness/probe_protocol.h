// What the probe programs and their tests agree on: the exit codes a probe ends with (the
// launcher's ABORT_EXIT_CODE among them) and the UTF-8 text of its output. Header only, since
// probes link no test library.
#pragma once

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>

#include "support/fatal.h"

// A probe asked for an operation it does not know, or given too few arguments.
constexpr int USAGE_EXIT_CODE = 64;

// Text as UTF-8; empty for a null pointer.
inline std::string utf8_of(const wchar_t* text) {
    if (text == nullptr) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

// Standard output in binary mode: a line ends in exactly one line feed, as the tests compare.
inline void use_binary_output() { _setmode(_fileno(stdout), _O_BINARY); }

// Writes the line and a line feed to standard output as UTF-8, past the C library's buffers.
inline void write_utf8_line(const std::wstring& line) {
    const std::string bytes = utf8_of(line.c_str()) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The whole content of a file, "" when it cannot be opened; others may write or delete it meanwhile.
inline std::string read_whole_file(const std::wstring& path) {
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
}
