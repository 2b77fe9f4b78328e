// tally: a small script interpreter with a narrow main, as command-line programs have. Its
// strings are UTF-8; it opens files through their wide names, so that any file name works
// whatever the system's code page.
//
// Usage: tally SCRIPT [ARG...]. Each line of SCRIPT is one command:
//   # ...         a comment; empty lines are passed over too
//   print TEXT    writes TEXT; $1 to $9 stand for the arguments after SCRIPT, $# for their
//                 count, $HOME for the environment variable TALLY_HOME
//   read FILE     writes each line of FILE
//   count FILE    writes "FILE: N lines"
//   exit N        ends the script with exit code N
// A relative FILE is found below $HOME when TALLY_HOME is set. An unknown command or a file
// that cannot be opened ends the script with a message on standard error and exit code 1.
#include "tally.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

constexpr int FAILURE_EXIT_CODE = 1;
constexpr size_t LINE_BYTES = 4096;

struct script_state {
    int argument_count;  // the arguments after SCRIPT
    char** arguments;    // arguments[1] is $1
    std::string home;
    std::string script;
    int line_number = 0;
};

std::wstring widen(const std::string& text) {
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string narrow(const std::wstring& text) {
    std::string utf8(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
    return utf8;
}

bool is_absolute(const std::string& name) {
    return (name.size() > 1 && name[1] == ':') || (!name.empty() && (name[0] == '\\' || name[0] == '/'));
}

// fopen would read the name in the ANSI code page; the wide call takes it as it is.
FILE* open_file(const std::string& name, const script_state& state) {
    const std::string path = is_absolute(name) || state.home.empty() ? name : state.home + "\\" + name;
    return _wfopen(widen(path).c_str(), L"rb");
}

// One line without its line end; false at the end of the file.
bool read_line(FILE* file, std::string* line) {
    char buffer[LINE_BYTES];
    line->clear();
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        *line += buffer;
        if (!line->empty() && line->back() == '\n') break;
    }
    if (line->empty()) return false;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
}

std::string expand(const std::string& text, const script_state& state) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : 0;
        if (text[i] == '$' && next >= '1' && next <= '9') {
            const int index = next - '0';
            if (index <= state.argument_count) result += state.arguments[index];
            ++i;
        } else if (text[i] == '$' && next == '#') {
            result += std::to_string(state.argument_count);
            ++i;
        } else if (text.compare(i, 5, "$HOME") == 0) {
            result += state.home;
            i += 4;
        } else {
            result += text[i];
        }
    }
    return result;
}

int fail(const script_state& state, const std::string& message) {
    fflush(stdout);  // what the script wrote so far comes first
    fprintf(stderr, "tally: %s:%d: %s\n", state.script.c_str(), state.line_number, message.c_str());
    return FAILURE_EXIT_CODE;
}

// Runs one command. Returns true when it ends the script, with the exit code in *exit_code.
bool run_command(const std::string& command, const std::string& operand, const script_state& state,
                 int* exit_code) {
    if (command == "print") {
        printf("%s\n", operand.c_str());
        return false;
    }
    if (command == "exit") {
        *exit_code = atoi(operand.c_str());
        return true;
    }
    if (command == "read" || command == "count") {
        FILE* file = open_file(operand, state);
        if (file == nullptr) {
            *exit_code = fail(state, "cannot open " + operand);
            return true;
        }
        int lines = 0;
        for (std::string line; read_line(file, &line); ++lines) {
            if (command == "read") printf("%s\n", line.c_str());
        }
        fclose(file);
        if (command == "count") printf("%s: %d lines\n", operand.c_str(), lines);
        return false;
    }
    *exit_code = fail(state, "unknown command '" + command + "'");
    return true;
}

}  // namespace

int tally_main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: tally SCRIPT [ARG...]\n");
        return FAILURE_EXIT_CODE;
    }
    script_state state{argc - 2, argv + 1, "", argv[1]};
    // The C runtime's copy of the environment, which _wputenv changes.
    if (const wchar_t* home = _wgetenv(L"TALLY_HOME")) state.home = narrow(home);
    FILE* script = _wfopen(widen(state.script).c_str(), L"rb");
    if (script == nullptr) return fail(state, "cannot open the script");
    int exit_code = 0;
    for (std::string line; read_line(script, &line);) {
        ++state.line_number;
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string operand = space == std::string::npos ? "" : expand(line.substr(space + 1), state);
        if (run_command(command, operand, state, &exit_code)) break;
    }
    fclose(script);
    fflush(stdout);
    return exit_code;
}
