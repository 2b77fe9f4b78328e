// The check of a whole payload before anything is made for it: every name against the entry
// name rules, every full path against its buffer, every size against the payload's end.
#pragma once

// Ends the process with the unsafe-path message when the name breaks an entry name rule.
void require_safe_entry_name(const wchar_t* name);

// Reads every entry's name and size from just after the header to the end marker, reading
// no content, and leaves the reader at the first entry again. Ends the process as the walk
// would at the first fault: the unsafe-path message, the damage message, or the abnormal end
// for a name or full path too long for its buffer.
void check_payload_entries();
