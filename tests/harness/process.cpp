// Process helpers for tests: environment blocks, pipes for both output streams, waits, the
// repeated run of a launcher that Wine refused a child, and threads that pass their failures on.
#include "harness/process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "harness/process_start.h"
#include "harness/scratch_directory.h"
#include "harness/test_time.h"

namespace {

// An empty argument needs quotes too, since without them it would vanish from the command line and
// shift the ones after it. A backslash alone asks for none: `C:\a` passes unchanged.
bool needs_quotes(const std::wstring& argument) {
    return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

// Orders names without regard to case, so that a change to `PATH` meets an inherited `Path` as the
// same key in make_environment_block instead of adding a second entry.
struct environment_entry_less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
};

// How long a process that ended, or was ended, is given to be gone, and how long its output
// pipes may stay open after that (held by a process it started) before reading stops.
constexpr DWORD END_LIMIT_MS = 10000;
constexpr DWORD OUTPUT_CLOSE_LIMIT_MS = 60000;

// Appends until a read fails or gives nothing. Both tests are needed: a pipe whose last write end
// closed makes ReadFile fail, while a file at its end makes it succeed with zero bytes. A
// cancelled read fails as well, which is how finish() gets a blocked reader out of this loop.
void read_all(HANDLE pipe, std::string* text) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text->append(buffer, got);
    }
}

// A thread of the platform's own that reads a pipe to its end, so that a read which a process
// of the program's keeps open can be cancelled.
struct pipe_reader {
    HANDLE pipe;
    // Filled by the thread without a lock, so the string must outlive the reader and is complete
    // only after finish() returned true.
    std::string* text;
    // Null when the thread could not be created, and again once finish() has closed it.
    HANDLE thread = nullptr;
    pipe_reader(HANDLE read_end, std::string* into) : pipe(read_end), text(into) {
        // The thread receives `this`, so pipe and text must be set before it starts, and the
        // object must stay at its address.
        thread = CreateThread(nullptr, 0, read, this, 0, nullptr);
    }
    // A copy would close the same thread handle a second time, while the thread went on using the
    // first object.
    pipe_reader(const pipe_reader&) = delete;
    pipe_reader& operator=(const pipe_reader&) = delete;
    // Does nothing after an explicit finish(). When an exception skipped that call, the zero limit
    // cancels a read still blocked at once, before the text goes away.
    ~pipe_reader() { finish(0); }
    // Waits up to the limit for the pipe's end; true when it came, else the read is cancelled.
    bool finish(DWORD limit_ms) {
        // Also true for a thread that never started, so a caller must check `thread` itself to
        // learn that nothing was read.
        if (thread == nullptr) return true;
        const bool ended = WaitForSingleObject(thread, limit_ms) == WAIT_OBJECT_0;
        if (!ended) {
            // Makes the ReadFile blocked in that thread fail, so that read_all returns and the
            // thread ends by itself.
            CancelSynchronousIo(thread);
            // A read that the cancellation did not reach must not outlive the text it fills.
            if (WaitForSingleObject(thread, END_LIMIT_MS) != WAIT_OBJECT_0) TerminateThread(thread, 0);
        }
        CloseHandle(thread);
        thread = nullptr;
        return ended;
    }
    static DWORD WINAPI read(void* context) {
        auto* self = static_cast<pipe_reader*>(context);
        read_all(self->pipe, self->text);
        return 0;
    }
};

// Gives `error 5` followed by the system's text in parentheses, or the number alone when the
// system has no text for it.
std::string error_text(DWORD code) {
    const std::string text = system_text(code);
    return "error " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

// The start shared by run_command_line and start_process. A null `out` or `err` gives the child
// our own stream. The caller owns the returned process handle and must close it; the thread handle
// in the result is already closed.
PROCESS_INFORMATION create(const std::wstring& program, const std::wstring& command_line,
                           const process_options& options, HANDLE out, HANDLE err) {
    std::vector<wchar_t> environment = make_environment_block(options.environment);
    // CreateProcessW may write into the command line it is given, so it gets a zero-terminated
    // copy instead of the caller's constant string.
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With this flag the child takes all three handles from the structure, so the ones not
    // redirected must be filled in with ours.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out != nullptr ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err != nullptr ? err : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const wchar_t* directory = options.current_directory.empty() ? nullptr : options.current_directory.c_str();
    DWORD attempts = 0;
    const bool started = start_with_retries(
        [&] {
            // Inheritance must be on, or the handles in `startup` would mean nothing in the child.
            // The environment flag tells the system that the block holds wide characters. An empty
            // directory became null above, which starts the child in our current directory.
            return CreateProcessW(program.c_str(), writable.data(), /*process attributes*/ nullptr,
                                  /*thread attributes*/ nullptr, /*inherit handles*/ TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | options.creation_flags, environment.data(),
                                  directory, &startup, &info) != FALSE;
        },
        &attempts);
    if (!started) {
        throw harness_error("CreateProcessW failed for " + narrow_utf8(program) + " after " +
                            std::to_string(attempts) + " attempt(s): " + error_text(GetLastError()));
    }
    // The last attempt is the one that worked, so 3 attempts are reported as 2 refusals.
    if (attempts > 1) {
        std::printf("note: Wine refused to start %s %lu time(s); it started at the next attempt\n",
                    narrow_utf8(program).c_str(), attempts - 1);
    }
    CloseHandle(info.hThread);
    return info;
}

// A pipe whose read end stays here and whose write end the child inherits.
struct output_pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Both ends are created inheritable, as CreatePipe takes one setting for the two; the read end
    // then loses the flag, so that it stays in this process.
    output_pipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!CreatePipe(&read, &write, &inheritable, 0)) {
            throw harness_error("CreatePipe failed: " + error_text(GetLastError()));
        }
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
    output_pipe(const output_pipe&) = delete;
    output_pipe& operator=(const output_pipe&) = delete;
    ~output_pipe() {
        close_write();
        if (read != nullptr) CloseHandle(read);
    }
    // Must be called once the child has its copy: while our own write end is open, the reader
    // never sees the pipe's end. Setting null lets the destructor call it again without closing
    // twice.
    void close_write() {
        if (write != nullptr) CloseHandle(write);
        write = nullptr;
    }
};

// Terminates the process and gives it a bounded time to be gone; says so when it is not.
void terminate_and_await(HANDLE process, const std::wstring& program) {
    // Termination is only requested here and completes later, hence the wait. A process ended this
    // way shows exit code 0xDEAD, which is 57005.
    TerminateProcess(process, 0xDEAD);
    if (WaitForSingleObject(process, END_LIMIT_MS) != WAIT_OBJECT_0) {
        std::printf("note: %s was still alive %lu s after its termination\n", narrow_utf8(program).c_str(),
                    END_LIMIT_MS / 1000);
    }
}

// Where a launcher started with these options makes its directory, without a final backslash:
// TMP's value, as GetTempPathW reads it, else our own temp directory.
std::wstring launcher_temp_directory(const process_options& options) {
    std::wstring directory;
    // TMP goes first, and TEMP counts only when TMP gave nothing. A variable that is removed or
    // set to an empty value is passed over. The names are looked up in exactly this spelling, as
    // this map compares case.
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
        const auto found = options.environment.find(name);
        if (directory.empty() && found != options.environment.end() && found->second) {
            directory = *found->second;
        }
    }
    if (directory.empty()) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        // A length above MAX_PATH is the size the buffer would have needed, not a path; the
        // directory then stays empty, which remove_refused_run_directory takes as nothing to do.
        if (length > 0 && length <= MAX_PATH) directory.assign(temp, length);
    }
    while (!directory.empty() && directory.back() == L'\\') directory.pop_back();
    return directory;
}

// Removes the directory that the refused run of launcher `process_id` left in `directory`:
// named after that id, and absent before the run.
void remove_refused_run_directory(const std::wstring& directory, DWORD process_id,
                                  const std::vector<std::wstring>& before) {
    if (directory.empty()) return;
    // The closing underscore keeps process 12 from matching `onefile_123_`, the directory of
    // another process.
    const std::wstring prefix = L"onefile_" + std::to_wstring(process_id) + L"_";
    for (const std::wstring& name : directory_entries(directory)) {
        // `rfind` at position 0 tests for the prefix at the start of the name. The look into
        // `before` spares a directory left by an earlier process that had the same id.
        if (name.rfind(prefix, 0) == 0 && std::find(before.begin(), before.end(), name) == before.end()) {
            remove_tree(directory + L"\\" + name);
        }
    }
}

}  // namespace

std::vector<std::wstring> directory_entries(const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // The prefix lifts the MAX_PATH limit but also switches off the system's path clean-up, so
    // `directory` must be absolute and written with backslashes.
    HANDLE search = FindFirstFileW((L"\\\\?\\" + directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already delivered the first entry, so the body runs before the next one
    // is asked for.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

std::string names_text(const std::vector<std::wstring>& names) {
    std::string text;
    for (const std::wstring& name : names) text += narrow_utf8(name) + " ";
    return text;
}

std::string entries_text(const std::wstring& directory) { return names_text(directory_entries(directory)); }

std::wstring machine_unique_name(const std::string& role) {
    static std::mutex lock;
    static std::random_device source;
    static unsigned counter = 0;
    // Guards the counter and the random source, as tests may ask for names from several threads.
    std::lock_guard<std::mutex> hold(lock);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // The counter alone keeps names apart within this process; the random draws and the clock keep
    // them apart from those of other processes.
    return widen_utf8("tarven_" + role + "_" + std::to_string(source()) + "_" + std::to_string(source()) + "_" +
                      std::to_string(now.QuadPart % 1000000007) + "_" + std::to_string(++counter));
}

bool created_in_life_of(HANDLE process, HANDLE parent) {
    FILETIME process_created, parent_created, parent_exited, unused_exit, unused_kernel, unused_user;
    // Times that cannot be read count as no relationship.
    if (!GetProcessTimes(process, &process_created, &unused_exit, &unused_kernel, &unused_user) ||
        !GetProcessTimes(parent, &parent_created, &parent_exited, &unused_kernel, &unused_user)) {
        return false;
    }
    const bool parent_ended = WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
    // Both bounds are inclusive. For a parent that lived from 100 to 200, a process created at
    // 100, 150 or 200 is accepted and one created at 250 is not. While the parent still runs, only
    // the lower bound applies.
    return CompareFileTime(&process_created, &parent_created) >= 0 &&
           (!parent_ended || CompareFileTime(&process_created, &parent_exited) <= 0);
}

std::wstring quote_argument(const std::wstring& argument) {
    if (!needs_quotes(argument)) {
        return argument;
    }
    std::wstring quoted = L"\"";
    // Counts backslashes not yet written, since how many are needed depends on the character that
    // follows them.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Before a quote each backslash is doubled and one more escapes the quote itself: two
            // backslashes and a quote become five backslashes and a quote.
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            // Before any other character backslashes stand for themselves and are written as
            // counted.
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes come before the closing quote and are doubled so that they don't escape
    // it: `C:\my dir\` becomes `"C:\my dir\\"`.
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

// Lays the changes over our own variables in a map, then writes the map out as `name=value`
// strings. The map's order also gives the block the sorting by name that Windows expects.
std::vector<wchar_t> make_environment_block(const environment_changes& changes) {
    std::map<std::wstring, std::wstring, environment_entry_less> variables;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        // Searching from index 1 finds the second equals sign of `=C:=C:\` at index 3, giving the
        // name `=C:` and the value `C:\`, so the per-drive directories survive.
        size_t equals = text.find(L'=', 1);  // entries like "=C:=C:\" start with '='
        if (equals == std::wstring::npos) {
            continue;
        }
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        if (value) {
            // An inherited name keeps its spelling here and only its value changes, because the
            // map finds the existing key whatever the case.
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
    // The block ends with an empty string: `A=1` alone is written as its three characters and two
    // zeros.
    result.push_back(0);
    // With no variables the vector holds just the final zero; an empty block needs two.
    if (result.size() == 1) {
        result.push_back(0);
    }
    return result;
}

process_result run_command_line(const std::wstring& program, const std::wstring& command_line,
                                const process_options& options) {
    // The pipes and the result are declared before the readers, so the readers are destroyed first
    // and no thread reads a closed pipe or fills a destroyed string.
    output_pipe out, err;
    process_result result;
    const PROCESS_INFORMATION info = create(program, command_line, options, out.write, err.write);
    result.process_id = info.dwProcessId;
    out.close_write();
    err.close_write();
    // Each stream has its own thread: reading them in turn could hang, with the child blocked on
    // one full pipe while we wait on the other.
    pipe_reader out_reader(out.read, &result.out), err_reader(err.read, &result.err);
    // With a stream left unread the child could block on a full pipe, so the run is given up
    // instead of being waited for.
    if (out_reader.thread == nullptr || err_reader.thread == nullptr) {
        terminate_and_await(info.hProcess, program);
        CloseHandle(info.hProcess);
        throw harness_error("no thread to read the output of " + narrow_utf8(program) + ": " +
                            error_text(GetLastError()));
    }
    const waiting_for note([&] {
        return narrow_utf8(program) + " (process " + std::to_string(info.dwProcessId) + ") to end";
    });
    const DWORD limit_ms = within_test_budget(options.timeout_ms);
    // Running out of time is no exception: the caller gets the output so far with `timed_out` set.
    if (WaitForSingleObject(info.hProcess, limit_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        std::printf("note: %s (process %lu) still ran after %lu ms; it is terminated\n", narrow_utf8(program).c_str(),
                    info.dwProcessId, limit_ms);
        terminate_and_await(info.hProcess, program);
    }
    GetExitCodeProcess(info.hProcess, &result.exit_code);
    CloseHandle(info.hProcess);
    // Reading ends when every holder of the write ends, grandchildren included, has ended.
    const DWORD output_limit_ms = within_test_budget(OUTPUT_CLOSE_LIMIT_MS);
    // `timed_out` can therefore be true although the process itself ended in time and its exit
    // code is its own.
    if (!out_reader.finish(output_limit_ms) || !err_reader.finish(output_limit_ms)) {
        result.timed_out = true;
        std::printf("note: the output of %s stayed open %lu ms after its end, held by a process it started; "
                    "reading stopped\n", narrow_utf8(program).c_str(), output_limit_ms);
    }
    return result;
}

process_result run_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const process_options& options) {
    return run_command_line(program, join_command_line(program, arguments), options);
}

running_process::running_process(running_process&& other) noexcept
    : process(other.process), id(other.id), error_file(std::move(other.error_file)) {
    // The source gives up the process and the file, or its destructor would terminate the one and
    // delete the other. The explicit clear() is needed because a moved-from string has unspecified
    // content.
    other.process = nullptr;
    other.error_file.clear();
}

running_process& running_process::operator=(running_process&& other) noexcept {
    if (this != &other) {
        // The old process moves into this local, whose destructor terminates it if it still runs
        // and deletes its error file at the end of the block. Without the self check above, an
        // assignment to itself would end its own process.
        running_process ended(std::move(*this));
        process = other.process;
        id = other.id;
        error_file = std::move(other.error_file);
        other.process = nullptr;
        other.error_file.clear();
    }
    return *this;
}

running_process::~running_process() {
    if (process != nullptr) {
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(process, 0xDEAD);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
    }
    // Opened with delete sharing, so it goes even while a grandchild still holds it.
    if (!error_file.empty()) DeleteFileW(error_file.c_str());
}

std::string running_process::error_output() const {
    std::string text;
    // Write sharing is needed to open the file while the process still holds it for writing. Each
    // call opens it anew and so returns the whole text from the start; a file that cannot be
    // opened looks like one without output.
    HANDLE file = CreateFileW(error_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    read_all(file, &text);
    CloseHandle(file);
    return text;
}

DWORD running_process::wait(DWORD timeout_ms) {
    // Running out of time leaves the process alone, so wait() may be called again. STILL_ACTIVE is
    // 259, so a process that ends with that very code cannot be told from one still running.
    if (WaitForSingleObject(process, within_test_budget(timeout_ms)) != WAIT_OBJECT_0) {
        return STILL_ACTIVE;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

running_process start_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                              const process_options& options) {
    static std::atomic<unsigned> started_count{0};
    running_process started;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        throw harness_error("GetTempPathW failed: " + error_text(GetLastError()));
    }
    // The process id separates test programs, the counter the starts within one, also across
    // threads. With the name stored in `started` before the file exists, its destructor deletes
    // the file when a later step throws.
    started.error_file = std::wstring(temp, length) + L"tarven_harness_" + std::to_wstring(GetCurrentProcessId()) +
                         L"_" + std::to_wstring(++started_count) + L".err";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Delete sharing lets the destructor remove the file while a handle is open. CREATE_ALWAYS
    // empties a file left by an earlier program with the same process id.
    HANDLE error_stream = CreateFileW(started.error_file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (error_stream == INVALID_HANDLE_VALUE) {
        throw harness_error("cannot create " + narrow_utf8(started.error_file) + ": " + error_text(GetLastError()));
    }
    PROCESS_INFORMATION info;
    // The stream is a plain handle without an owner, so it must be closed here before the
    // exception goes on.
    try {
        info = create(program, join_command_line(program, arguments), options, nullptr, error_stream);
    } catch (...) {
        CloseHandle(error_stream);
        throw;
    }
    // The child has its own inherited copy, so ours is no longer needed.
    CloseHandle(error_stream);
    started.process = info.hProcess;
    started.id = info.dwProcessId;
    return started;
}

bool child_start_refused(DWORD exit_code, const std::string& err) {
    // Neither sign is enough alone: the exit code must be 2 and the error text must name the
    // refusal.
    return exit_code == 2 && names_refused_child_start(err);
}

void announce_repeated_run(const std::wstring& program, const std::string& err) {
    // Quotes the first line only; without a line feed `find` gives npos and the whole text is
    // taken.
    const std::string line = err.substr(0, err.find('\n'));
    std::printf("note: %s met Wine's refusal to start its child (%s); the run is repeated once\n",
                narrow_utf8(program).c_str(), line.c_str());
    // Brings the note out before the second run starts, even if that one hangs.
    std::fflush(stdout);
}

process_result run_launcher_command_line(const std::wstring& program, const std::wstring& command_line,
                                         const process_options& options) {
    const std::wstring temp = launcher_temp_directory(options);
    // Must be taken before the run, so that the clean-up can tell the run's own directory from
    // older ones.
    const std::vector<std::wstring> before = directory_entries(temp);
    process_result result = run_command_line(program, command_line, options);
    if (!child_start_refused(result.exit_code, result.err)) return result;
    announce_repeated_run(program, result.err);
    remove_refused_run_directory(temp, result.process_id, before);
    // The second result is returned whatever it is, so a launcher refused twice shows that refusal
    // to the test.
    return run_command_line(program, command_line, options);
}

process_result run_launcher_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                            const process_options& options) {
    return run_launcher_command_line(program, join_command_line(program, arguments), options);
}

void run_in_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_failure;
    std::mutex failure_lock;
    const auto work = [&] {
        // Each index is handed out once by the shared counter. With 3 tasks and 2 threads, 0, 1
        // and 2 are run and the workers stop on drawing 3 and 4. A failure is noticed before the
        // next task begins; those already running finish.
        for (size_t i = next++; i < count && !failed; i = next++) {
            try {
                // An exception that left a thread's function would end the whole program, so
                // everything is caught here and kept for the caller.
                task(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                if (!first_failure) first_failure = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads made so far, or this one alone, do the work
        }
    }
    // Also the path taken for `threads` of 0: the calling thread then runs all tasks itself.
    if (workers.empty()) work();
    // All workers must be joined before this function is left, by return or by exception, since
    // they use its locals by reference. After the joins the failure can be read without the lock.
    for (std::thread& worker : workers) worker.join();
    if (first_failure) std::rethrow_exception(first_failure);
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
    // The conversion treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The first call measures, the second converts. As the length is passed explicitly, no
    // terminator is counted and zeros inside the text are kept.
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

std::map<std::string, std::string> report_of(const std::string& output) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    // For `a=1\r\nb=2` the first line ends at index 4 and the next starts at 5; it has no line
    // feed, so it runs to the end at 8.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splits at the first equals sign, so `a=b=c` gives key `a` with value `b=c`; a line
        // without one is skipped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    return values;
}

std::string system_text(DWORD code) {
    char* text = nullptr;
    // The system allocates the buffer and stores its address in `text`, which is why LocalFree
    // follows. Inserts are ignored because no arguments are supplied for placeholders such as
    // `%1`. On failure `text` stays null and the result is empty.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                   nullptr, code, 1033, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = text != nullptr ? text : "";
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

environment_changes temp_environment(const std::wstring& temp_directory) {
    // These are changes on top of our environment, not a whole one: a value replaces,
    // `std::nullopt` removes, and every other variable reaches the launcher as we have it.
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
