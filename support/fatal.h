// Fatal exits: one line on a standard stream, then exit code 2, or the abnormal end with exit
// code 3 where an internal limit is exceeded. None cleans up.
#pragma once

#include <stdint.h>

// The exit code of an abnormal end, the same that the C runtime's abort gives.
constexpr unsigned ABORT_EXIT_CODE = 3;

// Messages that the launcher ends with. Texts with "%ls" carry their own line feed.
constexpr char MESSAGE_TEMPLATE_EXPANSION_FAILED[] = "Error, couldn't runtime expand spec '%ls'.\n";
constexpr char MESSAGE_HANDLER_REGISTRATION_FAILED[] = "Error, failed to register signal handler.";
constexpr char MESSAGE_HEADER_NOT_FOUND[] = "Error, couldn't find attached data header.";
constexpr char MESSAGE_PAYLOAD_DAMAGED[] = "Error, attached data is damaged.";
constexpr char MESSAGE_NO_APPLICATION[] = "Error, attached data holds no application.";
constexpr char MESSAGE_UNSAFE_ENTRY_PATH[] = "Error, attached data holds an unsafe path '%ls'.\n";
constexpr char MESSAGE_ENTRY_POINT_NOT_FOUND[] = "Error, DLL entry point not found.";
constexpr char MESSAGE_LOAD_LIBRARY_FAILED[] = "Error, load DLL.";
constexpr char MESSAGE_UNPACK_FAILED[] = "Error, couldn't unpack file to target path.";
constexpr char MESSAGE_OPEN_FOR_WRITING_FAILED[] = "Error, failed to open '%ls' for writing.\n";
constexpr char MESSAGE_LAUNCH_CHILD_FAILED[] = "Error, couldn't launch child";
constexpr char MESSAGE_RUN_DIRECTORY_NOT_HELD[] = "Error, couldn't hold the run's directory.";
constexpr char MESSAGE_COMMAND_LINE_UNSPLITTABLE[] = "Error, couldn't split the command line.";
constexpr char MESSAGE_COMMAND_LINE_TOO_LONG[] =
    "Error, command line too long: with the launcher's own path in front it exceeds 32766 characters.";

// What the fatal exits below run before their line: set while a failing run would otherwise
// keep what it has written, so that what the line reports has left nothing behind. Taken once,
// so a failure inside it cannot come back to it. Null for none.
void set_failure_cleanup(void (*cleanup)());

// Writes the message and a line feed to standard output; exit code 2.
[[noreturn]] void fatal_error(const char* message);

// Writes "message ([Error code] system text)" to standard error; exit code 2.
[[noreturn]] void fatal_system_error(const char* message, uint32_t error_code);

// Ends the process at once with ABORT_EXIT_CODE, writing nothing and showing nothing.
[[noreturn]] void abnormal_exit();

// A fixed buffer or another internal limit would be exceeded: the failure cleanup, then the
// abnormal end.
[[noreturn]] void internal_limit_exceeded();

// Writes the template-expansion message with the template to standard error, then ends abnormally.
[[noreturn]] void fatal_template_error(const wchar_t* path_template);

// Writes a message whose one "%ls" takes the wide text to standard error; exit code 2.
[[noreturn]] void fatal_path_error(const char* message_format, const wchar_t* path);
