# The installed toolkit and the CMake example project, built and run as a user would. These
# checks build projects and start many Wine processes: each runs alone, so that it does not
# slow down the tests that measure time.
add_test(NAME toolkit.install_move_pack_and_cmake_project
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/check-toolkit" "${CMAKE_SOURCE_DIR}"
                 "${CMAKE_BINARY_DIR}" "${TARVEN_OUTPUT_DIR}/host" "${CMAKE_BINARY_DIR}/toolkit-check")
set_tests_properties(toolkit.install_move_pack_and_cmake_project PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# A packed launcher signed with Authenticode verifies and runs.
add_test(NAME toolkit.signed_launcher_verifies_and_runs
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/check-signing" "${CMAKE_BINARY_DIR}"
                 "${TARVEN_OUTPUT_DIR}/demo/demo.exe" "${CMAKE_BINARY_DIR}/signing-check")
set_tests_properties(toolkit.signed_launcher_verifies_and_runs PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
add_test(NAME toolkit.signed_compressed_launcher_verifies_and_runs
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/check-signing" "${CMAKE_BINARY_DIR}"
                 "${TARVEN_OUTPUT_DIR}/demo/demo_compressed.exe" "${CMAKE_BINARY_DIR}/signing-compressed-check")
set_tests_properties(toolkit.signed_compressed_launcher_verifies_and_runs PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)

# tarven-pack.exe under Wine packs what the native packer packs, byte for byte, and fails alike.
add_test(NAME toolkit.windows_packer_matches_the_native_one
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/check-windows-packer" "${CMAKE_SOURCE_DIR}"
                 "${CMAKE_BINARY_DIR}" "${TARVEN_OUTPUT_DIR}" "${CMAKE_BINARY_DIR}/windows-packer-check")
set_tests_properties(toolkit.windows_packer_matches_the_native_one PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# make dist's archive works wherever it is unpacked.
add_test(NAME toolkit.dist_archive_works_where_it_is_unpacked
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/check-dist" "${CMAKE_SOURCE_DIR}" "${TARVEN_OUTPUT_DIR}/host"
                 "${CMAKE_BINARY_DIR}" "${TARVEN_OUTPUT_DIR}" "${CMAKE_BINARY_DIR}/dist-check")
set_tests_properties(toolkit.dist_archive_works_where_it_is_unpacked PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
