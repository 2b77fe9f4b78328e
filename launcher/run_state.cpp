// Storage for the shared per-run buffers.
#include "launcher/run_state.h"

wchar_t target_directory[TARGET_DIRECTORY_CHARS];
wchar_t main_library_path[MAIN_LIBRARY_PATH_CHARS];
