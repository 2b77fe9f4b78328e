// Process helpers for tests: environment blocks, pipes for both output streams, waits.
#include "harness/process.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace {

bool needs_quotes(const std::wstring& argument) {
    return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

struct environment_entry_less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
};

void read_all(HANDLE pipe, std::string* text) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text->append(buffer, got);
    }
}

PROCESS_INFORMATION create(const std::wstring& program, const std::wstring& command_line,
                           const process_options& options, HANDLE out, HANDLE err) {
    std::vector<wchar_t> environment = make_environment_block(options.environment);
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out != nullptr ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err != nullptr ? err : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const wchar_t* directory = options.current_directory.empty() ? nullptr : options.current_directory.c_str();
    if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | options.creation_flags, environment.data(),
                        directory, &startup, &info)) {
        throw std::runtime_error("CreateProcessW failed for " + narrow_utf8(program) + ": " +
                                 std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    return info;
}

}  // namespace

std::wstring quote_argument(const std::wstring& argument) {
    if (!needs_quotes(argument)) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring join_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring line = quote_argument(program);
    for (const std::wstring& argument : arguments) {
        line += L' ';
        line += quote_argument(argument);
    }
    return line;
}

std::vector<wchar_t> make_environment_block(const environment_changes& changes) {
    std::map<std::wstring, std::wstring, environment_entry_less> variables;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        size_t equals = text.find(L'=', 1);  // entries like "=C:=C:\" start with '='
        if (equals == std::wstring::npos) {
            continue;
        }
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<wchar_t> result;
    for (const auto& [name, value] : variables) {
        std::wstring entry = name + L"=" + value;
        result.insert(result.end(), entry.begin(), entry.end());
        result.push_back(0);
    }
    result.push_back(0);
    if (result.size() == 1) {
        result.push_back(0);
    }
    return result;
}

process_result run_command_line(const std::wstring& program, const std::wstring& command_line,
                                const process_options& options) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    CreatePipe(&out_read, &out_write, &inheritable, 0);
    CreatePipe(&err_read, &err_write, &inheritable, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    process_result result;
    PROCESS_INFORMATION info;
    try {
        info = create(program, command_line, options, out_write, err_write);
    } catch (...) {
        CloseHandle(out_read), CloseHandle(out_write), CloseHandle(err_read), CloseHandle(err_write);
        throw;
    }
    CloseHandle(out_write);
    CloseHandle(err_write);
    std::thread out_reader(read_all, out_read, &result.out);
    std::thread err_reader(read_all, err_read, &result.err);
    if (WaitForSingleObject(info.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(info.hProcess, 0xDEAD);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    GetExitCodeProcess(info.hProcess, &result.exit_code);
    CloseHandle(info.hProcess);
    // Grandchildren may still hold the pipes; give them a moment, then stop reading.
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    return result;
}

process_result run_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const process_options& options) {
    return run_command_line(program, join_command_line(program, arguments), options);
}

running_process::running_process(running_process&& other) noexcept
    : process(other.process), id(other.id) {
    other.process = nullptr;
}

running_process::~running_process() {
    if (process != nullptr) {
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(process, 0xDEAD);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
    }
}

DWORD running_process::wait(DWORD timeout_ms) {
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
        return STILL_ACTIVE;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

running_process start_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                              const process_options& options) {
    PROCESS_INFORMATION info = create(program, join_command_line(program, arguments), options,
                                      nullptr, nullptr);
    running_process started;
    started.process = info.hProcess;
    started.id = info.dwProcessId;
    return started;
}

std::wstring test_binary_directory() {
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\'));
}

std::wstring test_binary(const std::wstring& file_name) {
    return test_binary_directory() + L"\\" + file_name;
}

std::string narrow_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring widen_utf8(const std::string& text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string system_text(DWORD code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                   nullptr, code, 1033, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = text != nullptr ? text : "";
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

environment_changes temp_environment(const std::wstring& temp_directory) {
    return {
        {L"TMP", temp_directory},
        {L"TEMP", temp_directory},
        {L"TARVEN_ONEFILE_PARENT", std::nullopt},
        {L"TARVEN_ONEFILE_TIME_US", std::nullopt},
        {L"TARVEN_ONEFILE_RANDOM", std::nullopt},
        {L"TARVEN_ONEFILE_START", std::nullopt},
        {L"TARVEN_ONEFILE_DIRECTORY", std::nullopt},
        {L"TARVEN_ORIGINAL_ARGV0", std::nullopt},
    };
}
