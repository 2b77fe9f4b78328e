// Process entry of a cached launcher: the application runs in this process from its build
// directory in the per-user cache, with no child, no job and no cleanup. An entry of its own,
// so that the per-run launcher carries none of the cache's code; like the per-run entry it
// stands in for the C runtime's start-up code.
#include <windows.h>
#include <stdlib.h>

#include "cache/cached_run.h"
#include "launcher/run_sequence.h"
#include "support/program_arguments.h"
#ifdef TARVEN_COMPRESSED_PAYLOADS
#include "payload/compressed_extraction.h"
#endif

extern "C" [[noreturn]] void launcher_entry() {
    capture_program_arguments();
    SetDllDirectoryW(L"");  // not examined: a failure leaves the search order as it was
#ifdef TARVEN_COMPRESSED_PAYLOADS
    accept_compressed_payloads();  // this image carries the decoder
#endif
    prepare_cached_build();
    exit(run_application_library());
}
