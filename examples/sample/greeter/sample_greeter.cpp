// The sample's second library: the application calls it to show that the libraries it needs
// are found beside it in the extracted directory.
#include <windows.h>

extern "C" __declspec(dllexport) const wchar_t* sample_greeting() {
    return L"Hello from sample_greeter.dll";
}
