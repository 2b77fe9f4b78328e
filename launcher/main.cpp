// wWinMain of the per-run launcher: captures the runtime's arguments and the embedded payload,
// takes the current directory out of the library search order and runs the sequence. The
// process starts at launcher_entry (launcher/entry.cpp).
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
