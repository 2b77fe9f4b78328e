// Launchers used from a console, as real processes: Ctrl-C from a terminal (SIGINT to the Wine
// process), cmd waiting for a console-subsystem launcher with its streams passed through, and
// launchers whose own path is too long for the process-creation call.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/wine_host.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD CHILD_GRACE_MS = 5000;
constexpr DWORD EVENT_LIMIT_MS = 30000;
constexpr DWORD RUN_LIMIT_MS = 120000;
constexpr DWORD TERMINATED_CHILD_EXIT_CODE = 0xC000013A;  // what the launcher ends a child with
constexpr DWORD INTERRUPTED_EXIT_CODE = 130;  // the test application's answer to Ctrl-C
constexpr DWORD STREAMS_EXIT_BASE = 40;       // the test application's "streams" result, plus lines
constexpr int CREATE_ATTEMPTS = 5;
constexpr DWORD CREATE_RETRY_PAUSE_MS = 200;

const wchar_t CONSOLE_LAUNCHER[] = L"console_app_console.exe";
const wchar_t GUI_LAUNCHER[] = L"console_app_gui.exe";

std::wstring extended(const fs::path& path) { return L"\\\\?\\" + path.wstring(); }

// A mark for command lines that no other process on the machine carries: Wine prefixes of
// other builds reuse the same process ids, so the mark is random.
std::wstring unique_mark(const char* role) {
    static std::random_device source;
    static unsigned counter = 0;
    return widen_utf8(std::string("tarven_") + role + "_" + std::to_string(source()) + "_" +
                      std::to_string(source()) + "_" + std::to_string(++counter));
}

// Wine fails process creation now and then under load (error 1359); another attempt succeeds.
bool create_process_retrying(const std::wstring& program, std::vector<wchar_t>* command_line,
                             std::vector<wchar_t>* environment, const wchar_t* directory,
                             STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(program.c_str(), command_line->data(), nullptr, nullptr, /*inherit*/ TRUE,
                           CREATE_UNICODE_ENVIRONMENT, environment->data(), directory, startup, info)) {
            return true;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == CREATE_ATTEMPTS) return false;
        Sleep(CREATE_RETRY_PAUSE_MS);
    }
}

// A process with a pipe on its standard input and one pipe for both output streams, so that
// the order of what it writes to either is kept; the output is read as it comes.
class piped_process {
public:
    piped_process(const std::wstring& program, const std::wstring& command_line, const process_options& options) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE input_read = nullptr, output_write = nullptr;
        CreatePipe(&input_read, &input_, &inheritable, 0);
        CreatePipe(&output_read_, &output_write, &inheritable, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_read_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_read;
        startup.hStdOutput = output_write;
        startup.hStdError = output_write;
        std::vector<wchar_t> writable(command_line.begin(), command_line.end());
        writable.push_back(0);
        std::vector<wchar_t> environment = make_environment_block(options.environment);
        PROCESS_INFORMATION info{};
        const wchar_t* directory = options.current_directory.empty() ? nullptr : options.current_directory.c_str();
        started_ = create_process_retrying(program, &writable, &environment, directory, &startup, &info);
        CloseHandle(input_read);
        CloseHandle(output_write);
        if (started_) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
            id = info.dwProcessId;
        }
        // A thread of the platform's own, so that its blocking read can be cancelled.
        reader_ = CreateThread(nullptr, 0, read_output, this, 0, nullptr);
    }
    piped_process(const piped_process&) = delete;
    piped_process& operator=(const piped_process&) = delete;
    ~piped_process() {
        close_input();
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
                TerminateProcess(process_, 0xDEAD);
                WaitForSingleObject(process_, 10000);
            }
            CloseHandle(process_);
        }
        // A process that the launcher did not wait for may still hold the output pipe.
        CancelSynchronousIo(reader_);
        WaitForSingleObject(reader_, INFINITE);
        CloseHandle(reader_);
        CloseHandle(output_read_);
    }

    bool started() const { return started_; }
    HANDLE handle() const { return process_; }

    void write(const std::string& text) {
        DWORD written = 0;
        WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    void close_input() {
        if (input_ != nullptr) CloseHandle(input_);
        input_ = nullptr;
    }

    // Waits until the output holds `text` at or after `from`; returns the offset after it,
    // or std::string::npos when it did not come in time.
    size_t wait_for(const std::string& text, size_t from = 0, DWORD timeout_ms = EVENT_LIMIT_MS) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const size_t found = output_.find(text, from);
                if (found != std::string::npos) return found + text.size();
            }
            if (GetTickCount64() >= deadline) return std::string::npos;
            Sleep(10);
        }
    }

    // The exit code, or STILL_ACTIVE when the process did not end in time.
    DWORD wait(DWORD timeout_ms = RUN_LIMIT_MS) {
        if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

    DWORD id = 0;

private:
    static DWORD WINAPI read_output(void* context) {
        auto* self = static_cast<piped_process*>(context);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(self->output_read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->output_.append(buffer, got);
        }
        return 0;
    }

    bool started_ = false;
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_read_ = nullptr;
    HANDLE reader_ = nullptr;
    std::mutex mutex_;
    std::string output_;
};

// The "key=value" lines of the test application's report.
std::map<std::string, std::string> report_of(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto equals = line.find('=');
        if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

bool await_file(const fs::path& path, DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (GetFileAttributesW(extended(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(20);
    }
    return true;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(fs::path(extended(path)), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Starts the host-side helper script with the given verb and arguments.
bool run_console_host(const std::wstring& arguments) {
    const std::string script = host_path(test_binary(L"console_host.sh"));
    return !script.empty() && run_host_program(L"/bin/sh", quote_argument(widen_utf8(script)) + L" " + arguments);
}

// Removes a tree through extended-length paths, which the C library's removal cannot reach
// beyond MAX_PATH. Returns true once the path is gone.
bool remove_tree(const std::wstring& path) {
    const std::wstring long_path = L"\\\\?\\" + path;
    const DWORD attributes = GetFileAttributesW(long_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    SetFileAttributesW(long_path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(long_path.c_str()) != 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((long_path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return RemoveDirectoryW(long_path.c_str()) != 0;
}

// A launcher that cmd did not wait for may still hold the directory as its current one.
constexpr int REMOVAL_ATTEMPTS = 100;
constexpr DWORD REMOVAL_PAUSE_MS = 100;

bool remove_tree_patiently(const fs::path& path) {
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; ++attempt) {
        if (remove_tree(path.wstring())) return true;
        Sleep(REMOVAL_PAUSE_MS);
    }
    return false;
}

// A temp directory of the test's own, so that what a launcher leaves behind is seen exactly.
class console : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("tarven_console_") + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        temp_directory = fs::temp_directory_path() / name;
        ASSERT_TRUE(remove_tree_patiently(temp_directory));
        fs::create_directories(temp_directory);
    }
    void TearDown() override { EXPECT_TRUE(remove_tree_patiently(temp_directory)); }

    process_options options() const {
        process_options result;
        result.environment = temp_environment(temp_directory.wstring());
        result.current_directory = temp_directory.wstring();
        return result;
    }

    // The names in the temp directory other than the test's own files.
    std::vector<std::string> run_directories() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_directory)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("onefile_", 0) == 0) names.push_back(name);
        }
        return names;
    }

    fs::path temp_directory;
};

// --- Ctrl-C from a terminal ------------------------------------------------------------------

// A launcher started under Wine from a host shell, as a user at a terminal starts it: no
// Windows process is its parent, so it has the console (or none) that its subsystem gives it.
class host_run {
public:
    host_run(const fs::path& result, const std::wstring& program, const std::wstring& arguments)
        : result_(result.wstring()) {
        const std::string wine_run =
            host_path((fs::path(test_binary_directory()).parent_path() / "wine-run").wstring());
        started_ = !wine_run.empty() &&
                   run_console_host(L"run " + quote_argument(widen_utf8(host_path(result_))) + L" " +
                                    quote_argument(widen_utf8(wine_run)) + L" " + quote_argument(program) +
                                    L" " + arguments);
    }
    bool started() const { return started_; }
    // The Wine process's Unix pid, once the shell has started it; "" otherwise.
    std::string unix_pid(DWORD timeout_ms = EVENT_LIMIT_MS) const {
        if (!await_file(result_ + L".pid", timeout_ms)) return {};
        std::string text = read_text(result_ + L".pid");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string out() const { return read_text(result_ + L".out"); }
    std::string err() const { return read_text(result_ + L".err"); }
    // Waits until the output holds the text; returns the output then, or "" when it did not come.
    std::string await_output(const std::string& text, DWORD timeout_ms = EVENT_LIMIT_MS) const {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            const std::string output = out();
            if (output.find(text) != std::string::npos) return output;
            if (GetTickCount64() >= deadline) return {};
            Sleep(20);
        }
    }
    // The exit code once the program has ended, or -1 when it did not end in time.
    long long exit_code(DWORD timeout_ms) const {
        if (!await_file(result_ + L".code", timeout_ms)) return -1;
        return std::stoll(read_text(result_ + L".code"));
    }

private:
    std::wstring result_;
    bool started_ = false;
};

struct interrupt_case {
    const char* name;
    const wchar_t* launcher;
    bool application_signalled;  // a terminal signals its whole foreground group
    bool launcher_reacts;
    DWORD application_exit_code;
};
void PrintTo(const interrupt_case& row, std::ostream* out) { *out << row.name; }

class console_interrupt : public console, public ::testing::WithParamInterface<interrupt_case> {};

constexpr DWORD UNHANDLED_OBSERVATION_MS = CHILD_GRACE_MS + 1000;
constexpr UINT STOPPED_BY_TEST_EXIT_CODE = 5;

// SIGINT to the console launcher's Wine process while the application runs: the launcher's
// console handler runs, gives the application its grace, stops it if it still runs, removes
// the directory, and the launcher ends long before the application's minute is up. A launcher
// of the GUI kind started from a terminal gets no console event from it under Wine: nothing
// happens until the application ends, which the test then brings about.
TEST_P(console_interrupt, sigint_from_a_terminal) {
    const interrupt_case& row = GetParam();
    const std::wstring child_mark = unique_mark("child");
    host_run launcher(temp_directory / "run", test_binary(row.launcher), L"wait 60000 " + child_mark);
    ASSERT_TRUE(launcher.started());
    const std::string launcher_pid = launcher.unix_pid();
    ASSERT_FALSE(launcher_pid.empty());
    std::string output = launcher.await_output("\n");
    ASSERT_EQ(output.rfind("ready pid=", 0), 0u) << output << launcher.err();
    const DWORD application_id = std::stoul(output.substr(10));
    const fs::path library = widen_utf8(report_of(output.substr(output.find(' ', 10) + 1)).at("library"));
    const fs::path run_directory = library.parent_path();
    ASSERT_TRUE(fs::exists(run_directory)) << output;
    HANDLE application = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                                     FALSE, application_id);
    ASSERT_NE(application, nullptr);

    const fs::path done = temp_directory / "signal.done";
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(run_console_host(L"signal " + widen_utf8(launcher_pid) + L" " +
                                 (row.application_signalled ? child_mark : L"-") + L" " +
                                 quote_argument(widen_utf8(host_path(done.wstring())))));
    ASSERT_TRUE(await_file(done, EVENT_LIMIT_MS));
    ASSERT_NE(read_text(done), "missing\n");

    if (!row.launcher_reacts) {
        EXPECT_EQ(launcher.exit_code(UNHANDLED_OBSERVATION_MS), -1);
        EXPECT_EQ(WaitForSingleObject(application, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(fs::exists(run_directory));
        TerminateProcess(application, STOPPED_BY_TEST_EXIT_CODE);
    }
    const long long launcher_exit = launcher.exit_code(EVENT_LIMIT_MS);
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_NE(launcher_exit, -1) << launcher.out();
    ASSERT_EQ(WaitForSingleObject(application, EVENT_LIMIT_MS), WAIT_OBJECT_0);
    DWORD application_exit = STILL_ACTIVE;
    GetExitCodeProcess(application, &application_exit);
    CloseHandle(application);
    EXPECT_EQ(application_exit, row.application_exit_code);
    EXPECT_EQ(launcher.out().find("interrupted") != std::string::npos, row.application_signalled) << launcher.out();
    if (row.launcher_reacts && !row.application_signalled) {
        EXPECT_GE(elapsed, CHILD_GRACE_MS - 100);  // the application had its grace
    }
    // The launcher ends with its application's code, whoever ended the application; the host's
    // shell sees its low 8 bits.
    EXPECT_EQ(launcher_exit, static_cast<long long>(row.application_exit_code & 0xFF));
    EXPECT_LT(elapsed, static_cast<ULONGLONG>(EVENT_LIMIT_MS));
    EXPECT_FALSE(fs::exists(run_directory));
}

INSTANTIATE_TEST_SUITE_P(
    rows, console_interrupt,
    ::testing::Values(
        interrupt_case{"console_launcher_alone_stops_the_application_after_its_grace", CONSOLE_LAUNCHER, false,
                       true, TERMINATED_CHILD_EXIT_CODE},
        interrupt_case{"console_launcher_and_application_application_ends_itself", CONSOLE_LAUNCHER, true, true,
                       INTERRUPTED_EXIT_CODE},
        interrupt_case{"gui_launcher_gets_no_event", GUI_LAUNCHER, false, false, STOPPED_BY_TEST_EXIT_CODE}),
    [](const auto& info) { return std::string(info.param.name); });

// --- cmd ---------------------------------------------------------------------------------------

std::wstring cmd_path() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system, length) + L"\\cmd.exe";
}

// A cmd that reads its commands from a pipe, one line at a time as a user types them: each
// line is written once cmd has shown its prompt, since cmd reads ahead on a pipe and would
// swallow lines written together.
class typed_cmd {
public:
    explicit typed_cmd(const process_options& options) : shell_(cmd_path(), L"cmd.exe", options) {}
    bool started() const { return shell_.started(); }
    piped_process& shell() { return shell_; }

    // Waits for the next prompt after what was seen so far, then types the line.
    bool type(const std::string& line) {
        const size_t prompt = shell_.wait_for(">", seen_);
        if (prompt == std::string::npos) return false;
        seen_ = prompt;
        shell_.write(line + "\r\n");
        return true;
    }
    // Waits for the text after what was seen so far and moves past it.
    bool expect(const std::string& text, DWORD timeout_ms = EVENT_LIMIT_MS) {
        const size_t end = shell_.wait_for(text, seen_, timeout_ms);
        if (end == std::string::npos) return false;
        seen_ = end;
        return true;
    }

private:
    piped_process shell_;
    size_t seen_ = 0;
};

// cmd waits for a console-subsystem launcher, so %ERRORLEVEL% is the application's exit code;
// a pipe on standard input reaches the application, and its standard output and error come out
// through cmd's, in the order written, before cmd's next prompt.
TEST_F(console, cmd_waits_for_the_console_launcher_and_its_streams_reach_the_application) {
    typed_cmd cmd(options());
    ASSERT_TRUE(cmd.started());
    ASSERT_TRUE(cmd.type(narrow_utf8(quote_argument(test_binary(CONSOLE_LAUNCHER))) + " streams"));
    ASSERT_TRUE(cmd.expect("ready\n")) << cmd.shell().output();
    // cmd waits for the launcher and reads nothing meanwhile: these lines are the application's.
    cmd.shell().write("alpha\r\nbeta gamma\r\nend\r\n");
    ASSERT_TRUE(cmd.expect("out:alpha\nerr:alpha\nout:beta gamma\nerr:beta gamma\n")) << cmd.shell().output();
    ASSERT_TRUE(cmd.type("echo errorlevel=%ERRORLEVEL%"));
    ASSERT_TRUE(cmd.expect("errorlevel=" + std::to_string(STREAMS_EXIT_BASE + 2) + "\r\n")) << cmd.shell().output();
    ASSERT_TRUE(cmd.type("exit 0"));
    EXPECT_EQ(cmd.shell().wait(), 0u) << cmd.shell().output();
    EXPECT_TRUE(run_directories().empty());
}

struct cmd_exit_case {
    const char* name;
    const wchar_t* launcher;
    const char* errorlevel;
    bool report_before_prompt;
};
void PrintTo(const cmd_exit_case& row, std::ostream* out) { *out << row.name; }

class console_cmd_exit : public console, public ::testing::WithParamInterface<cmd_exit_case> {};

// The application returns 9. cmd waits for the console launcher and sees 9; the GUI launcher of
// the default kind is not waited for, so cmd's prompt returns at once and %ERRORLEVEL% is 0.
TEST_P(console_cmd_exit, errorlevel_after_the_launcher) {
    const cmd_exit_case& row = GetParam();
    typed_cmd cmd(options());
    ASSERT_TRUE(cmd.started());
    ASSERT_TRUE(cmd.type(narrow_utf8(quote_argument(test_binary(row.launcher))) + " report 9"));
    if (row.report_before_prompt) {
        ASSERT_TRUE(cmd.expect("library=")) << cmd.shell().output();
    }
    ASSERT_TRUE(cmd.type("echo errorlevel=%ERRORLEVEL%"));
    ASSERT_TRUE(cmd.expect(std::string("errorlevel=") + row.errorlevel + "\r\n")) << cmd.shell().output();
    ASSERT_TRUE(cmd.type("exit 0"));
    EXPECT_EQ(cmd.shell().wait(), 0u) << cmd.shell().output();
    // A launcher that cmd did not wait for ends on its own.
    const ULONGLONG deadline = GetTickCount64() + EVENT_LIMIT_MS;
    while (!run_directories().empty() && GetTickCount64() < deadline) Sleep(20);
    EXPECT_TRUE(run_directories().empty());
}

INSTANTIATE_TEST_SUITE_P(rows, console_cmd_exit,
                         ::testing::Values(cmd_exit_case{"console_launcher_is_waited_for", CONSOLE_LAUNCHER, "9", true},
                                           cmd_exit_case{"gui_launcher_is_not", GUI_LAUNCHER, "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- deep launcher paths ---------------------------------------------------------------------

struct deep_path_case {
    const char* name;
    size_t launcher_path_chars;
    bool started_through_short_form;  // the child, when the path is too long for the call
};
void PrintTo(const deep_path_case& row, std::ostream* out) { *out << row.name; }

class console_deep_path : public console, public ::testing::WithParamInterface<deep_path_case> {};

// The launcher is copied into directories that make its full path exactly so many characters
// long, and started from a host shell as a user at a terminal does (a Windows caller cannot
// start it there). It runs the application as its child, which recognises its parent: the
// parent that the application sees is the process at the deep path, so no second extraction
// took place. The directory is removed afterwards.
TEST_P(console_deep_path, launcher_runs_its_child_and_cleans_up) {
    const deep_path_case& row = GetParam();
    const std::wstring file_name = GUI_LAUNCHER;
    constexpr size_t COMPONENT_CHARS = 50;
    std::wstring directory = (temp_directory / "deep").wstring();
    const size_t total = row.launcher_path_chars;
    ASSERT_LT(directory.size() + 1 + file_name.size() + 2, total);
    // Components of at most 50 characters, each after a backslash, fill the rest exactly.
    size_t rest = total - directory.size() - 1 - file_name.size();
    for (wchar_t fill = L'a'; rest > 0; ++fill) {
        size_t length = std::min(COMPONENT_CHARS, rest - 1);
        if (rest - (length + 1) == 1) --length;  // a backslash alone cannot end the rest
        directory += L"\\" + std::wstring(length, fill);
        rest -= length + 1;
    }
    const std::wstring launcher = directory + L"\\" + file_name;
    ASSERT_EQ(launcher.size(), total);
    std::error_code error;
    fs::create_directories(extended(directory), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(CopyFileW(test_binary(file_name).c_str(), (L"\\\\?\\" + launcher).c_str(), FALSE));

    host_run run(temp_directory / "deep_run", launcher, L"report 7");
    ASSERT_TRUE(run.started());
    const long long exit_code = run.exit_code(RUN_LIMIT_MS);
    const std::string out = run.out();
    EXPECT_EQ(exit_code, 7) << out << run.err();
    EXPECT_EQ(run.err(), "");
    const auto report = report_of(out);
    ASSERT_TRUE(report.count("parent_module")) << out;
    EXPECT_EQ(lower(report.at("parent_module")), lower(narrow_utf8(launcher))) << out;
    // The child's own path: the deep one as it is, or its short-directory form of the same file.
    const std::wstring self = widen_utf8(report.at("self"));
    if (row.started_through_short_form) {
        EXPECT_LT(self.size(), static_cast<size_t>(MAX_PATH)) << out;
        EXPECT_EQ(fs::path(self).filename().wstring(), file_name) << out;
        wchar_t long_form[1024];
        const DWORD length = GetLongPathNameW(self.c_str(), long_form, 1024);
        EXPECT_EQ(lower(narrow_utf8(std::wstring(long_form, length < 1024 ? length : 0))),
                  lower(narrow_utf8(launcher))) << out;
    } else {
        EXPECT_EQ(lower(report.at("self")), lower(narrow_utf8(launcher))) << out;
    }
    // The run's directory is named after its parent and below the user's temp directory.
    const fs::path library = widen_utf8(report.at("library"));
    const fs::path run_directory = library.parent_path();
    EXPECT_EQ(run_directory.filename().string().rfind("onefile_" + report.at("parent") + "_", 0), 0u) << out;
    EXPECT_FALSE(fs::exists(run_directory)) << out;
}

INSTANTIATE_TEST_SUITE_P(rows, console_deep_path,
                         ::testing::Values(deep_path_case{"just_below_max_path_259", 259, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Disabled under Wine 8: its process creation turns the short name it is given back into the
// long form, in a buffer of MAX_PATH units, and goes on with whatever that buffer held when the
// long form does not fit, so these starts succeed or fail by chance there. Run them on Windows
// with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_beyond_max_path, console_deep_path,
                         ::testing::Values(deep_path_case{"at_max_path_260", 260, true},
                                           deep_path_case{"far_beyond_400", 400, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the interpreter example -------------------------------------------------------------------

using dos_file_name_function = wchar_t*(CDECL*)(const char*);

// The Windows path of a host path, through Wine's kernel32 export; "" when there is none.
std::wstring dos_path(const std::string& host) {
    const auto convert = reinterpret_cast<dos_file_name_function>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (convert == nullptr) return {};
    wchar_t* name = convert(host.c_str());
    if (name == nullptr) return {};
    std::wstring result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

std::string without_carriage_returns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

struct interpreter_case {
    const char* name;
    const char* counted_file;  // created in the temp directory with three lines, when not null
    const char* second_argument;
    DWORD exit_code;
    const char* last_output_line;  // after the counted file's name; "" when the count fails
    const char* error_end;
};
void PrintTo(const interpreter_case& row, std::ostream* out) { *out << row.name; }

class console_interpreter : public console, public ::testing::WithParamInterface<interpreter_case> {};

// The packed interpreter runs the script of its payload: its arguments reach the narrow main
// as UTF-8 (a file name outside the ANSI code page opens), the script finds the payload's data
// file below the run's directory that run_code passed on, and the script's exit code is the
// launcher's. Nothing is left in the temp directory.
TEST_P(console_interpreter, runs_its_packed_script) {
    const interpreter_case& row = GetParam();
    const std::wstring interpreter = dos_path(TARVEN_INTERPRETER_EXAMPLE);
    ASSERT_NE(GetFileAttributesW(interpreter.c_str()), INVALID_FILE_ATTRIBUTES) << TARVEN_INTERPRETER_EXAMPLE;
    std::wstring second = widen_utf8(row.second_argument);
    if (row.counted_file != nullptr) {
        const fs::path counted = temp_directory / widen_utf8(row.counted_file);
        std::ofstream(counted, std::ios::binary) << "one\ntwo\nthree\n";
        second = counted.wstring();
    }
    const process_result result = run_process(interpreter, {L"Ada", second}, options());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.out << result.err;
    const std::string out = without_carriage_returns(result.out);
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    const bool counted = row.last_output_line[0] != 0;
    ASSERT_EQ(got.size(), counted ? 5u : 4u) << out;
    EXPECT_EQ(got[0], "Hello, Ada! This script got 2 arguments.");
    const std::string home_prefix = "Its files are below " + narrow_utf8(temp_directory.wstring()) + "\\onefile_";
    EXPECT_EQ(lower(got[1]).rfind(lower(home_prefix), 0), 0u) << got[1];
    EXPECT_EQ(got[2], "A line from data\\greeting.txt, a file of the payload.");
    EXPECT_EQ(got[3], "And a second one.");
    if (counted) {
        EXPECT_EQ(got[4], narrow_utf8(second) + row.last_output_line);
    }
    const std::string err = without_carriage_returns(result.err);
    EXPECT_EQ(err.rfind("tally: ", 0) == 0, row.error_end[0] != 0) << err;
    EXPECT_TRUE(err.size() >= strlen(row.error_end) &&
                err.compare(err.size() - strlen(row.error_end), std::string::npos, row.error_end) == 0) << err;
    EXPECT_TRUE(run_directories().empty());
}

INSTANTIATE_TEST_SUITE_P(
    rows, console_interpreter,
    ::testing::Values(
        interpreter_case{"counts_a_file_with_a_name_outside_the_code_page", "caf\xc3\xa9 \xe2\x98\x95 \xd7\xa9.txt", "",
                         3, ": 3 lines", ""},
        interpreter_case{"stops_at_a_file_it_cannot_open", nullptr, "missing.txt", 1, "", ":6: cannot open missing.txt\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct command_line_case {
    const char* name;
    const char* launcher;  // the example, or the example on a 2 MiB stack
    std::vector<std::wstring> arguments;
    DWORD exit_code;
    const char* out;
    const char* err;
};
void PrintTo(const command_line_case& row, std::ostream* out) { *out << row.name; }

class console_command_line : public console, public ::testing::WithParamInterface<command_line_case> {};

// The packed command-line example, a program with its own main: its arguments reach main as
// UTF-8, relative names mean the user's current directory, the C runtime DLLs came in from
// --dll-path, and its nesting of 12,000 levels fits the default stack but not one of 2 MiB,
// whose overflow ends it with the exception's code. Nothing is left in the temp directory.
TEST_P(console_command_line, runs_as_its_own_program) {
    const command_line_case& row = GetParam();
    std::ofstream(temp_directory / L"donn\u00e9es.json", std::ios::binary) << "[1,{\"a\":true,\"b\":[null,\"x\"]},[]]";
    std::ofstream(temp_directory / L"deep.json", std::ios::binary) << std::string(12000, '[') << std::string(12000, ']');
    std::ofstream(temp_directory / L"bad.json", std::ios::binary) << "[1,}";
    const std::wstring launcher = dos_path(row.launcher);
    ASSERT_NE(GetFileAttributesW(launcher.c_str()), INVALID_FILE_ATTRIBUTES) << row.launcher;
    const process_result result = run_process(launcher, row.arguments, options());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.out << result.err;
    EXPECT_EQ(without_carriage_returns(result.out), row.out);
    EXPECT_EQ(without_carriage_returns(result.err), row.err);
    EXPECT_TRUE(run_directories().empty());
}

INSTANTIATE_TEST_SUITE_P(
    rows, console_command_line,
    ::testing::Values(
        command_line_case{"formats_a_file_named_outside_ascii", TARVEN_COMMAND_LINE_EXAMPLE, {L"donn\u00e9es.json"}, 0,
                          "[\n  1,\n  {\n    \"a\": true,\n    \"b\": [\n      null,\n      \"x\"\n    ]\n  },\n  []\n]\n", ""},
        command_line_case{"nests_deeper_than_two_mebibytes_allow", TARVEN_COMMAND_LINE_EXAMPLE, {L"-c", L"deep.json"}, 0,
                          "deep.json: valid, nesting depth 12000\n", ""},
        command_line_case{"overflows_a_stack_of_two_mebibytes", TARVEN_COMMAND_LINE_SMALL_STACK, {L"-c", L"deep.json"},
                          0xC00000FDu, "", ""},
        command_line_case{"reports_invalid_json", TARVEN_COMMAND_LINE_EXAMPLE, {L"bad.json"}, 1, "",
                          "jsonfmt: bad.json:1:4: expected a value\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
