// Storage for the state of one run that the subsystems and the threads of a parent share.
#include "support/run_state.h"

wchar_t target_directory[TARGET_DIRECTORY_CHARS];
wchar_t main_library_path[MAIN_LIBRARY_PATH_CHARS];
HANDLE volatile child_process = nullptr;
shared_flag cleanup_armed = {0};
shared_flag cleanup_begun = {0};
shared_flag child_starting = {0};
shared_flag run_ending = {0};
volatile DWORD child_exit_code = 0;
shared_flag child_exit_code_known = {0};
shared_flag deletion_attempt_running = {0};
HANDLE volatile run_directory_hold = nullptr;
directory_mark run_directory_mark;
shared_flag run_directory_marked = {0};
