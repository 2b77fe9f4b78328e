// Host requests from a test under Wine: path translation through Wine's kernel32 export, and
// host programs started by their Unix path, which Wine runs as native processes.
#include "harness/wine_host.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "harness/process.h"
#include "harness/process_start.h"

namespace {

using unix_file_name_function = char*(CDECL*)(const wchar_t*);

// Host programs run detached, and Wine refreshes its view of the drive links about once a
// second, so effects are awaited by polling.
constexpr int APPEARANCE_POLLS = 300;
constexpr DWORD APPEARANCE_POLL_MS = 10;

std::wstring widen_host(const std::string& text) { return widen_utf8(text); }

bool await_existence(const std::wstring& path, bool wanted) {
    for (int i = 0; i < APPEARANCE_POLLS; ++i) {
        if ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == wanted) return true;
        Sleep(APPEARANCE_POLL_MS);
    }
    return false;
}

}  // namespace

std::string host_path(const std::wstring& windows_path) {
    const auto convert = reinterpret_cast<unix_file_name_function>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return {};
    char* name = convert(windows_path.c_str());
    if (name == nullptr) return {};
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

bool run_host_program(const std::wstring& program, const std::wstring& arguments) {
    std::wstring command_line = program + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!start_with_retries([&] {
            return CreateProcessW(/*application*/ nullptr, command_line.data(), nullptr, nullptr,
                                  /*inherit handles*/ FALSE, 0, nullptr, nullptr, &startup, &started);
        })) {
        return false;
    }
    // Wine hands out no handles for a host process; close whatever came back.
    if (started.hThread != nullptr) CloseHandle(started.hThread);
    if (started.hProcess != nullptr) CloseHandle(started.hProcess);
    return true;
}

bool make_host_symlink(const std::wstring& target, const std::wstring& link) {
    const std::string target_path = host_path(target);
    const std::string link_path = host_path(link);
    if (target_path.empty() || link_path.empty()) return false;
    return run_host_program(L"/bin/ln", L"-s " + quote_argument(widen_host(target_path)) + L" " +
                                            quote_argument(widen_host(link_path))) &&
           await_existence(link, true);
}

bool remove_host_symlink(const std::wstring& link) {
    const std::string link_path = host_path(link);
    return !link_path.empty() &&
           run_host_program(L"/bin/rm", L"-f " + quote_argument(widen_host(link_path))) &&
           await_existence(link, false);
}

bool map_drive_letter(wchar_t letter, const std::wstring& folder) {
    // Drive C: is a link in dosdevices, so its Unix name ends in "dosdevices/c:/".
    std::string devices = host_path(L"C:\\");
    const size_t end = devices.rfind("/c:");
    if (end == std::string::npos) return false;
    devices.resize(end + 1);
    const std::wstring mapping = widen_host(devices) + letter + L":";
    const wchar_t root[] = {letter, L':', L'\\', 0};
    if (folder.empty()) {
        return run_host_program(L"/bin/rm", L"-f " + quote_argument(mapping)) &&
               await_existence(root, false);
    }
    const std::string target = host_path(folder);
    if (target.empty()) return false;
    return run_host_program(L"/bin/ln", L"-sfn " + quote_argument(widen_host(target)) + L" " +
                                            quote_argument(mapping)) &&
           await_existence(root, true);
}

namespace {

// Larger than any volume the tests mount, smaller than the disk the folder lies on.
constexpr unsigned long long SMALL_VOLUME_BYTES = 16ull * 1024 * 1024;

unsigned long long volume_size(const std::wstring& directory) {
    ULARGE_INTEGER available{}, total{}, free_bytes{};
    return GetDiskFreeSpaceExW(directory.c_str(), &available, &total, &free_bytes) ? total.QuadPart : 0;
}

}  // namespace

small_volume::small_volume(const std::wstring& folder, const std::wstring& mount_options) : folder_(folder) {
    std::error_code ignored;  // a folder that cannot be made cannot be mounted over either
    std::filesystem::create_directories(folder, ignored);
    const std::wstring unix_folder = widen_host(host_path(folder));
    if (unix_folder.empty()) return;
    run_host_program(L"/usr/bin/mount", L"-t tmpfs -o " + mount_options + L" tarven_test " + quote_argument(unix_folder));
    for (int i = 0; i < APPEARANCE_POLLS && !mounted_; ++i) {
        mounted_ = volume_size(folder) <= SMALL_VOLUME_BYTES;
        if (!mounted_) Sleep(APPEARANCE_POLL_MS);
    }
}

small_volume::~small_volume() {
    if (!mounted_) return;
    run_host_program(L"/usr/bin/umount", L"-l " + quote_argument(widen_host(host_path(folder_))));
    for (int i = 0; i < APPEARANCE_POLLS && volume_size(folder_) <= SMALL_VOLUME_BYTES; ++i) Sleep(APPEARANCE_POLL_MS);
}
