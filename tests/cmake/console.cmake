# Launchers for the console tests: the console test application packed with tarven-pack into a
# console-subsystem launcher and a GUI-subsystem one; and the host-side script that signals and
# runs them as a terminal would.
set(console_app_dir "${TARVEN_TEST_BIN_DIR}/console_apps")
add_library(console_app SHARED "${CMAKE_CURRENT_SOURCE_DIR}/apps/console_app.cpp")
set_target_properties(console_app PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${console_app_dir}")
target_link_options(console_app PRIVATE -static -static-libgcc -static-libstdc++ -s)

add_custom_target(console_launchers ALL)
foreach(kind console gui)
    set(executable "${TARVEN_TEST_BIN_DIR}/console_app_${kind}.exe")
    set(kind_option "")
    if(kind STREQUAL "console")
        set(kind_option --console)
    endif()
    add_custom_command(
        OUTPUT "${executable}"
        COMMAND "${TARVEN_PACK}" --quiet ${kind_option} -o "${executable}" "$<TARGET_FILE:console_app>"
        DEPENDS console_app tarven_launcher_images ${TARVEN_LAUNCHER_IMAGES} "${TARVEN_PACK}"
        COMMENT "Packing console_app_${kind}.exe")
    add_custom_target(console_app_${kind}_packed DEPENDS "${executable}")
    add_dependencies(console_launchers console_app_${kind}_packed)
endforeach()

configure_file("${CMAKE_CURRENT_SOURCE_DIR}/console_host.sh" "${TARVEN_TEST_BIN_DIR}/console_host.sh" COPYONLY)

# Whole launchers, as the reliability tests run them.
set(console_test_properties RESOURCE_LOCK wine_process_load)

# The interpreter example, run as a user runs it.
get_property(interpreter_example GLOBAL PROPERTY TARVEN_INTERPRETER_EXAMPLE)
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/console_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
             "TARVEN_INTERPRETER_EXAMPLE=\"${interpreter_example}\"")

# The command-line example as a user packs it, and the same on a 2 MiB stack, which its
# deepest documents overflow.
get_property(command_line_example GLOBAL PROPERTY TARVEN_COMMAND_LINE_EXAMPLE)
get_property(command_line_library GLOBAL PROPERTY TARVEN_COMMAND_LINE_EXAMPLE_LIBRARY)
set(command_line_small_stack "${TARVEN_TEST_BIN_DIR}/jsonfmt_2m_stack.exe")
add_custom_command(
    OUTPUT "${command_line_small_stack}"
    COMMAND "${TARVEN_PACK}" --quiet --console --utf8 --strict --stack-size 2M ${TARVEN_COMPILER_RUNTIME_DLL_SEARCH}
            -o "${command_line_small_stack}" "$<TARGET_FILE:${command_line_library}>=jsonfmt.dll"
    DEPENDS ${command_line_library} tarven_launcher_images ${TARVEN_LAUNCHER_IMAGES} "${TARVEN_PACK}"
    COMMENT "Packing the command-line example on a 2 MiB stack")
add_custom_target(jsonfmt_2m_stack_packed ALL DEPENDS "${command_line_small_stack}")
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/console_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
             "TARVEN_COMMAND_LINE_EXAMPLE=\"${command_line_example}\""
             "TARVEN_COMMAND_LINE_SMALL_STACK=\"${command_line_small_stack}\"")
