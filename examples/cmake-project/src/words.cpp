// A second library of the example project, which the application library imports: the
// launcher has to carry it, as a FILES entry.
extern "C" __declspec(dllexport) const char* hello_name() { return "hello_tarven"; }
