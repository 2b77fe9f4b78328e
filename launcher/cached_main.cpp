// Process entry of a cached launcher: the application runs in this process from its build
// directory in the per-user cache, with no child, no job and no cleanup. An entry of its own,
// so that the per-run launcher carries none of the cache's code; the process starts at
// launcher_entry (launcher/entry.cpp), as the per-run one does.
#include <windows.h>
#include <stdlib.h>

#include "cache/cached_run.h"
#include "launcher/run_sequence.h"
#include "support/program_arguments.h"
#ifdef TARVEN_COMPRESSED_PAYLOADS
#include "payload/compressed_extraction.h"
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    program_argument_count = __argc;
    program_arguments = __wargv;
    SetDllDirectoryW(L"");  // not examined: a failure leaves the search order as it was
#ifdef TARVEN_COMPRESSED_PAYLOADS
    accept_compressed_payloads();  // this image carries the decoder
#endif
    prepare_cached_build();
    return run_application_library();
}
