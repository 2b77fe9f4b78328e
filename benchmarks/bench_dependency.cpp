// The bench application's dependency: a library the application imports, so that loading the
// application loads a second library, as real applications do.
extern "C" __declspec(dllexport) int bench_dependency_result() {
    return 0;
}
