// The check of a whole payload before extraction: one forward pass over names and sizes that
// skips every entry's content, so that a payload the walk would stop in creates nothing.
#include "payload/entry_check.h"

#include <wchar.h>

#include "payload/entry_name_rules.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/fatal.h"
#include "support/run_state.h"

void require_safe_entry_name(const wchar_t* name) {
    if (check_entry_name(name, wcslen(name)) != entry_name_rule::kept) {
        fatal_path_error(MESSAGE_UNSAFE_ENTRY_PATH, name);
    }
}

// The full path is target_directory, a backslash and the name; the walk's bounded copy into
// entry_path would end the process on the same count.
void check_payload_entries() {
    if (payload_compressed) {
        compressed_payload_handling.check();
        return;
    }
    const size_t directory_length = wcslen(target_directory);
    while (read_entry_name()) {
        require_safe_entry_name(entry_name);
        if (directory_length + 1 + wcslen(entry_name) + 1 > ENTRY_PATH_CHARS) {
            internal_limit_exceeded();
        }
        skip_payload_bytes(read_entry_size());
    }
    return_to_first_entry();
}
