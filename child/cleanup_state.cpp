// Storage for the flags shared between the main thread and the console handler's thread.
#include "child/cleanup_state.h"

HANDLE volatile child_process = nullptr;
volatile bool cleanup_armed = false;
volatile LONG cleanup_begun = 0;
volatile LONG child_starting = 0;
