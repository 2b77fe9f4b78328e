# Launchers for the console tests: the console test application's payload, made with
# tarven-pack, linked into a console-subsystem launcher and a GUI-subsystem one; and the
# host-side script that signals and runs them as a terminal would.
set(console_app_dir "${TARVEN_TEST_BIN_DIR}/console_apps")
add_library(console_app SHARED "${CMAKE_CURRENT_SOURCE_DIR}/apps/console_app.cpp")
set_target_properties(console_app PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${console_app_dir}")
target_link_options(console_app PRIVATE -static -static-libgcc -static-libstdc++ -s)

set(console_payload "${CMAKE_CURRENT_BINARY_DIR}/console_app.payload")
add_custom_command(
    OUTPUT "${console_payload}"
    COMMAND "${TARVEN_PACK}" --quiet --payload-only -o "${console_payload}" "$<TARGET_FILE:console_app>"
    DEPENDS console_app "${TARVEN_PACK}"
    COMMENT "Packing the console test payload")
add_custom_target(console_payload DEPENDS "${console_payload}")

add_custom_target(console_launchers ALL)
tarven_add_launcher(console_app_console "${console_payload}" CONSOLE)
tarven_add_launcher(console_app_gui "${console_payload}")
foreach(launcher console_app_console console_app_gui)
    set_target_properties(${launcher} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TARVEN_TEST_BIN_DIR}")
    add_dependencies(${launcher} console_payload)
    add_dependencies(console_launchers ${launcher})
endforeach()

configure_file("${CMAKE_CURRENT_SOURCE_DIR}/console_host.sh" "${TARVEN_TEST_BIN_DIR}/console_host.sh" COPYONLY)

# Whole launchers, as the reliability tests run them.
set(console_test_properties RESOURCE_LOCK wine_process_load)

# The interpreter example, run as a user runs it.
get_property(interpreter_example GLOBAL PROPERTY TARVEN_INTERPRETER_EXAMPLE)
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/console_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
             "TARVEN_INTERPRETER_EXAMPLE=\"${interpreter_example}\"")
