// Entry of every test executable: captures the wide argument vector as the launcher's entry
// does, then runs GoogleTest.
#include <gtest/gtest.h>

#include "support/program_arguments.h"

int wmain(int argc, wchar_t** argv) {
    program_argument_count = argc;
    program_arguments = argv;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
