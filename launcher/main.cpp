// Process entry: captures the runtime's arguments and the embedded payload, takes the current
// directory out of the library search order and runs the sequence. The launcher starts at
// launcher_entry, which does what the C runtime's start-up code would do for it and nothing
// more: the C library initialises itself when it is loaded, and the launcher has no
// constructors, thread-local data or pseudo-relocations for that code to see to.
#include <windows.h>
#include <stdlib.h>

#include "launcher/run_sequence.h"
#include "payload/embedded_payload.h"
#include "payload/payload_reader.h"
#include "support/program_arguments.h"
#ifdef TARVEN_COMPRESSED_PAYLOADS
#include "payload/compressed_extraction.h"
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    program_argument_count = __argc;
    program_arguments = __wargv;
    use_payload(embedded_payload_data, embedded_payload_length);
#ifdef TARVEN_COMPRESSED_PAYLOADS
    accept_compressed_payloads();  // this image carries the decoder
#endif
    SetDllDirectoryW(L"");  // not examined: a failure leaves the search order as it was
    return run_launcher();
}

// The parse of the command line, wWinMain, and its result to the C library's exit, which
// flushes its streams. wWinMain's parameters are not used.
extern "C" [[noreturn]] void launcher_entry() {
    parse_program_arguments();
    exit(wWinMain(GetModuleHandleW(nullptr), /*previous instance*/ nullptr, /*command line*/ nullptr, SW_SHOWDEFAULT));
}
