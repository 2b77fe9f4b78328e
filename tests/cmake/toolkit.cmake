# The installed toolkit and the CMake example project, built and run as a user would.
add_test(NAME toolkit.install_move_pack_and_cmake_project
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/check-toolkit" "${CMAKE_SOURCE_DIR}"
                 "${CMAKE_BINARY_DIR}" "${TARVEN_OUTPUT_DIR}/host" "${CMAKE_BINARY_DIR}/toolkit-check"
                 "${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake")
set_tests_properties(toolkit.install_move_pack_and_cmake_project PROPERTIES TIMEOUT 300
                     RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})
