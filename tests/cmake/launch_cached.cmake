# Cached launchers for the cache tests, packed as launch.cmake packs (so this file comes after
# it): two builds of one cache name, the second with one more file, and a bulky one whose first
# start lasts long enough to be killed half way.
set(cache_second_data "${CMAKE_CURRENT_BINARY_DIR}/cache_second_build.txt")
file(WRITE "${cache_second_data}" "a file that only the second build carries\n")
add_packed_launcher(cache_first_build --cache=cache_app
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    "${fixtures}/not_a_library.txt=data/notes/readme.txt")
add_packed_launcher(cache_second_build --cache=cache_app
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    "${fixtures}/not_a_library.txt=data/notes/readme.txt" "${cache_second_data}=data/second.txt")
# The bulky payload folder is made for the reliability tests, by their bulky_payload_files.
add_packed_launcher(cache_bulky --cache
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>" "${CMAKE_CURRENT_BINARY_DIR}/bulky=bulk")
add_custom_command(OUTPUT "${TARVEN_TEST_BIN_DIR}/cache_bulky.exe" APPEND
                   DEPENDS bulky_payload_files "${CMAKE_CURRENT_BINARY_DIR}/bulky.stamp")

set(cache_test_properties RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})
