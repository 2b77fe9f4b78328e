// Process entry: captures the arguments and the embedded payload, takes the current directory
// out of the library search order and runs the sequence. It stands in for the C runtime's
// start-up code, which the launcher does not need: the C library initialises itself when it is
// loaded, and the launcher has no constructors, thread-local data or pseudo-relocations.
#include <windows.h>
#include <stdlib.h>

#include "launcher/run_sequence.h"
#include "payload/embedded_payload.h"
#include "payload/payload_reader.h"
#include "support/program_arguments.h"
#ifdef TARVEN_COMPRESSED_PAYLOADS
#include "payload/compressed_extraction.h"
#endif

extern "C" [[noreturn]] void launcher_entry() {
    capture_program_arguments();
    use_payload(embedded_payload_data, embedded_payload_length);
#ifdef TARVEN_COMPRESSED_PAYLOADS
    accept_compressed_payloads();  // this image carries the decoder
#endif
    SetDllDirectoryW(L"");  // not examined: a failure leaves the search order as it was
    exit(run_launcher());  // the C library's exit: its streams are flushed
}
