# Launchers of each kind that tarven-pack makes: GUI and console subsystem, with and without
# UTF-8 as the active code page, all packed from the code-page application.
add_library(code_page_app SHARED "${CMAKE_CURRENT_SOURCE_DIR}/apps/code_page_app.cpp")
set_target_properties(code_page_app PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${TARVEN_TEST_BIN_DIR}/kind_apps")
target_link_options(code_page_app PRIVATE -static -static-libgcc -static-libstdc++ -s)

# A data file whose name is outside ASCII.
set(kind_data_file "${CMAKE_CURRENT_BINARY_DIR}/kind_data/café.txt")
file(WRITE "${kind_data_file}" "a file with an accented name\n")

add_custom_target(launcher_kind_launchers ALL)
foreach(kind gui console gui_utf8 console_utf8)
    set(options)
    if(kind MATCHES "^console")
        list(APPEND options --console)
    endif()
    if(kind MATCHES "utf8$")
        list(APPEND options --utf8)
    endif()
    set(executable "${TARVEN_TEST_BIN_DIR}/kind_${kind}.exe")
    add_custom_command(
        OUTPUT "${executable}"
        COMMAND "${TARVEN_PACK}" --quiet ${options} -o "${executable}" "$<TARGET_FILE:code_page_app>"
                "${kind_data_file}=data/café.txt"
        DEPENDS tarven_launcher_images ${TARVEN_LAUNCHER_IMAGES} code_page_app "${kind_data_file}" "${TARVEN_PACK}"
        COMMENT "Packing kind_${kind}.exe"
        VERBATIM)
    add_custom_target(kind_${kind}_packed DEPENDS "${executable}")
    add_dependencies(launcher_kind_launchers kind_${kind}_packed)
endforeach()

set(launcher_kinds_test_properties RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})
