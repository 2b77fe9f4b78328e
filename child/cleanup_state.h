// The flags that the console handler's cleanup shares with the main thread, without a lock.
#pragma once

#include <windows.h>

// The running child's handle, null when there is none. Whoever closes it takes it first with
// an atomic exchange against null, so it is closed exactly once.
extern HANDLE volatile child_process;

// Set once the payload header is accepted; until then a cleanup deletes nothing.
extern volatile bool cleanup_armed;

// Set by a cleanup, first, before it stops the child or deletes anything. Once set, the
// extraction makes and writes nothing more.
extern volatile LONG cleanup_begun;

// Set by the main thread while it starts the child and until the handle is shared; a cleanup
// waits for it, or the process could end with a child just created that nobody stops.
extern volatile LONG child_starting;

inline bool cleanup_has_begun() {
    return InterlockedCompareExchange(&cleanup_begun, 0, 0) != 0;
}
