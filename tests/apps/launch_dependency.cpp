// A library that the test application needs. Built twice: the copy in the payload, and a
// planted copy of the same name that the launcher must never load.
#include <windows.h>

#ifndef DEPENDENCY_ORIGIN
#define DEPENDENCY_ORIGIN L"payload"
#endif

extern "C" __declspec(dllexport) const wchar_t* dependency_origin() {
    return DEPENDENCY_ORIGIN;
}
