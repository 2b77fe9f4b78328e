// Code units and path prefixes that the launcher tests for, each named once.
#pragma once

#include <stddef.h>

constexpr wchar_t BACKSLASH = L'\\';
constexpr wchar_t SLASH = L'/';
constexpr wchar_t COLON = L':';
constexpr wchar_t DOT = L'.';
constexpr wchar_t SPACE = L' ';
constexpr wchar_t TAB = L'\t';
constexpr wchar_t LINE_FEED = L'\n';
constexpr wchar_t VERTICAL_TAB = L'\v';
constexpr wchar_t DOUBLE_QUOTE = L'"';
constexpr wchar_t OPEN_BRACE = L'{';
constexpr wchar_t CLOSE_BRACE = L'}';

// The extended-length forms: "\\?\C:\..." and "\\?\UNC\server\share\...".
constexpr wchar_t EXTENDED_PREFIX[] = L"\\\\?\\";
constexpr size_t EXTENDED_PREFIX_CHARS = 4;
constexpr wchar_t EXTENDED_UNC_PREFIX[] = L"\\\\?\\UNC\\";
constexpr size_t EXTENDED_UNC_PREFIX_CHARS = 8;
