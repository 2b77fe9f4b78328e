// The run's directory held open for the run's whole life, and directory identities: which
// directory a path names, read without following a link or junction.
#pragma once

#include <windows.h>

#include "support/run_state.h"

enum class hold_purpose {
    mark_for_deletion,  // the parent's: every deletion checks the mark recorded here
    keep_from_sweeps,   // the child's: the directory stays while the application runs
};

// Opens target_directory without delete sharing, records its mark in run_directory_mark where
// the purpose asks for it, and publishes the hold in run_directory_hold. Called by the parent
// once it has created the directory, and by the child at its start. A run whose directory
// cannot be held, or is no plain directory, does not run: the parent removes the empty
// directory it has just made, and either role ends with the hold message.
void hold_run_directory(hold_purpose purpose);

// Closes the hold, if this thread is the one that takes it.
void release_run_directory_hold();

// True when the open handle is a plain directory (no link, no junction).
bool is_plain_directory(HANDLE directory);

// True when the open handle is a plain directory; fills its mark.
bool read_directory_mark(HANDLE directory, directory_mark* mark);

// True when the open directory bears the mark: the same file id and, read into `name_record`
// (room for `record_bytes`), the same name on its volume.
bool bears_mark(HANDLE directory, const directory_mark& mark, unsigned char* name_record, size_t record_bytes);

// True when the open handle is a plain directory (no link, no junction); fills its identity.
bool identity_of_plain_directory(HANDLE directory, directory_identity* identity);

// True when the path names a plain directory (no link, no junction), itself rather than what
// a link points to; fills the identity. False when it is missing, something else, or unreadable.
bool read_plain_directory_identity(const wchar_t* path, directory_identity* identity);

