// Entry of every test executable: captures the wide argument vector as the launcher's entry
// does, bounds each test's time, then runs GoogleTest.
#include <gtest/gtest.h>

#include "harness/test_time.h"
#include "support/program_arguments.h"

int wmain(int argc, wchar_t** argv) {
    program_argument_count = argc;
    program_arguments = argv;
    testing::InitGoogleTest(&argc, argv);
    watch_test_time();
    return RUN_ALL_TESTS();
}
