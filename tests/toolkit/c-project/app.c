/* The C project's application library: says so and returns 3. */
#include <stdio.h>
#include <wchar.h>

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
    (void)argc, (void)argv, (void)library_path;
    printf("c_only: run_code in C\n");
    fflush(stdout);
    return 3;
}
