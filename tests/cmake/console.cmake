# Console-subsystem launchers for the console tests: the test application's payload made with
# tarven-pack, linked into launchers of the console subsystem, and a GUI one from the same payload.
set(console_payload "${CMAKE_CURRENT_BINARY_DIR}/console_app.payload")
add_custom_command(
    OUTPUT "${console_payload}"
    COMMAND "${TARVEN_PACK}" --quiet --payload-only -o "${console_payload}"
            "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    DEPENDS launch_app launch_dependency "${TARVEN_PACK}"
    COMMENT "Packing the console test payload")
add_custom_target(console_payload DEPENDS "${console_payload}")

add_custom_target(console_launchers ALL)
foreach(kind console gui)
    set(name "launch_${kind}")
    if(kind STREQUAL "console")
        tarven_add_launcher(${name} "${console_payload}" CONSOLE)
    else()
        tarven_add_launcher(${name} "${console_payload}")
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TARVEN_TEST_BIN_DIR}")
    add_dependencies(${name} console_payload)
    add_dependencies(console_launchers ${name})
endforeach()
