// Storage for the state of one run that the subsystems and the threads of a parent share.
#include "support/run_state.h"

wchar_t target_directory[TARGET_DIRECTORY_CHARS];
wchar_t main_library_path[MAIN_LIBRARY_PATH_CHARS];
HANDLE volatile child_process = nullptr;
volatile bool cleanup_armed = false;
volatile LONG cleanup_begun = 0;
volatile LONG child_starting = 0;
volatile LONG deletion_attempt_running = 0;
HANDLE volatile run_directory_hold = nullptr;
directory_identity run_directory_identity;
volatile LONG run_directory_identified = 0;
