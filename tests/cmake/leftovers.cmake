# Launchers for the leftover tests: one whose payload aborts the extraction half way.
set(aborting_payload "${CMAKE_CURRENT_BINARY_DIR}/aborting.payload")
add_custom_command(
    OUTPUT "${aborting_payload}"
    COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_aborting.sh" "${aborting_payload}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_aborting.sh"
    COMMENT "Making the aborting payload")
add_custom_target(aborting_payload DEPENDS "${aborting_payload}")
add_crafted_launcher(launch_aborting "${aborting_payload}")
add_dependencies(launch_aborting aborting_payload)

# Whole launchers killed in numbers: the same load as the reliability tests, never beside them.
set(leftovers_test_properties RESOURCE_LOCK wine_process_load)

# The host script that signals one Wine process by the first word of its command line.
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/fixtures/signal_wine_process.sh"
               "${TARVEN_TEST_BIN_DIR}/signal_wine_process.sh" COPYONLY)

# A real session's end by wineboot: it reaches every program of the session, so it runs alone.
# Disabled in the suite: once in several clean runs it outlived its time, with every earlier
# test's left-over programs on the desktop. Run it by hand with `ctest -R session_end`
# after `ctest --test-dir build/win` has nothing else running.
add_test(NAME leftovers.session_end_by_wineboot
         COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/session_end.sh" "${TARVEN_TEST_BIN_DIR}"
                 "${CMAKE_BINARY_DIR}/wine-run" "${TARVEN_WINEPREFIX}" "${CMAKE_BINARY_DIR}/session_end")
set_tests_properties(leftovers.session_end_by_wineboot PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE DISABLED TRUE)

# A launcher of many small files, whose deletion a host program meets half way.
set(many_dir "${CMAKE_CURRENT_BINARY_DIR}/many")
set(many_stamp "${many_dir}.stamp")
add_custom_command(
    OUTPUT "${many_stamp}"
    COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_many.sh" "${many_dir}" "${many_stamp}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_many.sh"
    COMMENT "Making the payload files of many small ones")
add_packed_launcher(launch_many "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>" "${many_dir}=many")
add_custom_command(OUTPUT "${TARVEN_TEST_BIN_DIR}/launch_many.exe" APPEND DEPENDS "${many_stamp}")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/fixtures/swap_during_walk.sh"
               "${TARVEN_TEST_BIN_DIR}/swap_during_walk.sh" COPYONLY)
