# Launchers for the safety tests: payloads that no packer makes (names that break the entry name
# rules, a missing end marker) behind a real application, and a payload with a library that the
# application loads by name at run time, with a copy of the same name to plant elsewhere.
set(crafted_dir "${CMAKE_CURRENT_BINARY_DIR}/crafted")
set(crafted_script "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_payload.sh")
set(crafted_data "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/not_a_library.txt")

# Links launcher NAME with a payload of the test application, its dependency, a data file and
# then the given NAME FILE pairs (and --no-end, first, to leave the end marker out).
function(add_crafted_payload_launcher name)
    set(payload "${crafted_dir}/${name}.payload")
    add_custom_command(
        OUTPUT "${payload}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${crafted_dir}"
        COMMAND sh "${crafted_script}" "${payload}" ${ARGN}
        DEPENDS "${crafted_script}" "${crafted_data}" launch_app launch_dependency
        COMMENT "Crafting the payload of ${name}.exe" VERBATIM)
    add_custom_target(${name}_payload DEPENDS "${payload}")
    add_crafted_launcher(${name} "${payload}")
    add_dependencies(${name} ${name}_payload)
endfunction()

set(crafted_head launch_app.dll "$<TARGET_FILE:launch_app>" launch_dependency.dll
    "$<TARGET_FILE:launch_dependency>" "data\\readme.txt" "${crafted_data}")
add_crafted_payload_launcher(launch_unsafe_device ${crafted_head} COM5 "${crafted_data}")
add_crafted_payload_launcher(launch_unsafe_device_in_directory ${crafted_head} "sub\\nul.txt" "${crafted_data}")
add_crafted_payload_launcher(launch_unsafe_console ${crafted_head} "CONOUT$" "${crafted_data}")
add_crafted_payload_launcher(launch_unsafe_trailing_dot ${crafted_head} "a." "${crafted_data}"
                             a "${crafted_data}")
add_crafted_payload_launcher(launch_unsafe_slash ${crafted_head} "data/notes.txt" "${crafted_data}")
add_crafted_payload_launcher(launch_damaged_tail --no-end ${crafted_head})

# plugin.dll: the payload's copy and the planted one answer differently.
add_launch_library(plugin_library "${CMAKE_CURRENT_SOURCE_DIR}/apps/launch_dependency.cpp")
set_target_properties(plugin_library PROPERTIES OUTPUT_NAME plugin)
add_library(planted_plugin SHARED "${CMAKE_CURRENT_SOURCE_DIR}/apps/launch_dependency.cpp")
target_compile_definitions(planted_plugin PRIVATE "DEPENDENCY_ORIGIN=L\"planted\"")
set_target_properties(planted_plugin PROPERTIES PREFIX "" OUTPUT_NAME plugin
                      RUNTIME_OUTPUT_DIRECTORY "${TARVEN_TEST_BIN_DIR}/planted")
target_link_options(planted_plugin PRIVATE ${launch_library_options})
add_dependencies(launch_launchers planted_plugin)

add_packed_launcher(launch_plugin "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
                    "$<TARGET_FILE:plugin_library>" "$<TARGET_FILE:plugin_library>=plugins/extra.dll")
add_custom_command(OUTPUT "${TARVEN_TEST_BIN_DIR}/launch_plugin.exe" APPEND DEPENDS plugin_library)
