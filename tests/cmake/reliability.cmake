# Launchers for the reliability tests: a bulky payload (one large file, many small ones) that
# gives console events time to land during extraction and cleanup, and names from the far ends of
# Unicode.
set(bulky_dir "${CMAKE_CURRENT_BINARY_DIR}/bulky")
set(bulky_stamp "${bulky_dir}.stamp")
add_custom_command(
    OUTPUT "${bulky_stamp}"
    COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_bulky.sh" "${bulky_dir}" "${bulky_stamp}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_bulky.sh"
    COMMENT "Making the bulky payload files")
# One target makes them: every launcher that packs them depends on it, so that no two targets
# of a parallel build run the command at once.
add_custom_target(bulky_payload_files DEPENDS "${bulky_stamp}")

add_packed_launcher(launch_bulky "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
                    "${bulky_dir}=bulk")
add_custom_command(OUTPUT "${TARVEN_TEST_BIN_DIR}/launch_bulky.exe" APPEND DEPENDS bulky_payload_files "${bulky_stamp}")

add_packed_launcher(launch_names "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    "${fixtures}/not_a_library.txt=data/😀 smile 𐍈.txt"
    "${fixtures}/not_a_library.txt=data/été ñ/combined.txt"
    "${fixtures}/not_a_library.txt=data/שלום مرحبا/‮right to left.txt")

set(reliability_test_properties RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})
