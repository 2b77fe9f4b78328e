// The fatal exits and the one place that turns a system error code into its English text.
#include "support/fatal.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Lines go out through the C library's own __ms_fprintf: the portable fprintf that <stdio.h>
// selects for C++ would add its whole formatting engine to the executable.
namespace {

constexpr DWORD SYSTEM_MESSAGE_FLAGS =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
constexpr DWORD ENGLISH_UNITED_STATES = 1033;
constexpr char NO_SYSTEM_TEXT[] = "no system message for this code";

// The process ends right after the line, so the streams may leave text mode: the line ends in
// exactly one line feed, as promised, not in the carriage return that text mode would add.
void use_binary_mode(FILE* stream) {
    fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

// Wide text as UTF-8 on the heap, for messages: the C library's "%ls" stops at the first
// character outside its locale and would cut the line there. Never released: the process ends.
const char* utf8_for_message(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    char* converted = size > 0 ? static_cast<char*>(malloc(size)) : nullptr;
    if (converted == nullptr || WideCharToMultiByte(CP_UTF8, 0, text, -1, converted, size, nullptr, nullptr) == 0) {
        return "?";
    }
    return converted;
}

// The message formats take their text with "%ls"; here it arrives already narrowed.
void print_with_text(const char* message_format, const wchar_t* text) {
    const char* marker = strstr(message_format, "%ls");
    if (marker == nullptr) {
        fputs(message_format, stderr);
        return;
    }
    fwrite(message_format, 1, static_cast<size_t>(marker - message_format), stderr);
    fputs(utf8_for_message(text), stderr);
    fputs(marker + 3, stderr);
}

void (*volatile failure_cleanup)() = nullptr;

void run_failure_cleanup() {
    void (*cleanup)() = reinterpret_cast<void (*)()>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&failure_cleanup), nullptr));
    if (cleanup != nullptr) {
        cleanup();
    }
}

}  // namespace

void set_failure_cleanup(void (*cleanup)()) {
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&failure_cleanup), reinterpret_cast<void*>(cleanup));
}

void fatal_error(const char* message) {
    run_failure_cleanup();
    use_binary_mode(stdout);
    puts(message);
    fflush(stdout);
    exit(2);
}

void fatal_system_error(const char* message, uint32_t error_code) {
    run_failure_cleanup();
    char* text = nullptr;
    const DWORD length = FormatMessageA(SYSTEM_MESSAGE_FLAGS, /*source*/ nullptr, error_code,
                                        ENGLISH_UNITED_STATES, reinterpret_cast<char*>(&text),
                                        /*size*/ 0, /*arguments*/ nullptr);
    if (length > 0) {
        for (DWORD i = length; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) {
            text[i - 1] = 0;
        }
    } else {
        text = const_cast<char*>(NO_SYSTEM_TEXT);
    }
    use_binary_mode(stderr);
    __ms_fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(error_code), text);
    fflush(stderr);
    exit(2);
}

// Not the runtime's abort: in a GUI-subsystem program it can show a modal "abnormal program
// termination" box that nobody sees, and a parent would wait for such a child for ever. Ending
// the own process at once keeps the exit code and, like abort, runs no exit handlers.
void abnormal_exit() {
    TerminateProcess(GetCurrentProcess(), ABORT_EXIT_CODE);
    for (;;) {
        Sleep(INFINITE);  // TerminateProcess of the own process does not return
    }
}

void internal_limit_exceeded() {
    run_failure_cleanup();
    abnormal_exit();
}

void fatal_template_error(const wchar_t* path_template) {
    use_binary_mode(stderr);
    print_with_text(MESSAGE_TEMPLATE_EXPANSION_FAILED, path_template);
    fflush(stderr);
    abnormal_exit();
}

void fatal_path_error(const char* message_format, const wchar_t* path) {
    run_failure_cleanup();
    use_binary_mode(stderr);
    print_with_text(message_format, path);
    fflush(stderr);
    exit(2);
}
