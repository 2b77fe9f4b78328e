# Whole launchers for the end-to-end tests: test application libraries, launchers packed from
# them with tarven-pack, and launchers linked with crafted payload files as they are.
set(launch_app_dir "${TARVEN_TEST_BIN_DIR}/launch_apps")
set(launch_library_options -static -static-libgcc -static-libstdc++ -s)

function(add_launch_library name source)
    add_library(${name} SHARED "${source}")
    set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${launch_app_dir}")
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_options(${name} PRIVATE ${launch_library_options})
endfunction()

add_launch_library(launch_dependency "${CMAKE_CURRENT_SOURCE_DIR}/apps/launch_dependency.cpp")
add_launch_library(launch_app "${CMAKE_CURRENT_SOURCE_DIR}/apps/launch_app.cpp")
target_link_libraries(launch_app PRIVATE launch_dependency)
add_launch_library(no_entry_app "${CMAKE_CURRENT_SOURCE_DIR}/apps/no_entry_app.cpp")

# The same library name with another answer, for planting where the launcher must not look.
add_library(planted_dependency SHARED "${CMAKE_CURRENT_SOURCE_DIR}/apps/launch_dependency.cpp")
target_compile_definitions(planted_dependency PRIVATE "DEPENDENCY_ORIGIN=L\"planted\"")
set_target_properties(planted_dependency PROPERTIES PREFIX "" OUTPUT_NAME launch_dependency
                      RUNTIME_OUTPUT_DIRECTORY "${TARVEN_TEST_BIN_DIR}/planted")
target_link_options(planted_dependency PRIVATE ${launch_library_options})

add_custom_target(launch_launchers ALL)
add_dependencies(launch_launchers planted_dependency)

# Packs OUTPUT.exe in the test directory with tarven-pack and the given arguments; a closing
# DEPENDS names further targets whose files are packed.
function(add_packed_launcher output)
    cmake_parse_arguments(PARSE_ARGV 1 packed "" "" "DEPENDS")
    set(executable "${TARVEN_TEST_BIN_DIR}/${output}.exe")
    add_custom_command(
        OUTPUT "${executable}"
        COMMAND "${TARVEN_PACK}" --quiet -o "${executable}" ${packed_UNPARSED_ARGUMENTS}
        DEPENDS tarven_launcher_images ${TARVEN_LAUNCHER_IMAGES} launch_app launch_dependency no_entry_app
                ${packed_DEPENDS} "${TARVEN_PACK}"
        COMMENT "Packing ${output}.exe")
    add_custom_target(${output}_packed DEPENDS "${executable}")
    add_dependencies(launch_launchers ${output}_packed)
endfunction()

set(fixtures "${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
# A data file big enough that the packer moves the payload to a page boundary of the file.
set(launch_large_data "${CMAKE_CURRENT_BINARY_DIR}/launch_large_data.txt")
string(REPEAT "A line of data that makes the payload large enough to be mapped.\n" 4096 launch_large_text)
file(WRITE "${launch_large_data}" "${launch_large_text}")
add_packed_launcher(launch_app
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    "${fixtures}/not_a_library.txt=data/notes/readme.txt" "${launch_large_data}=data/large.txt")
# The same application on a stack of its own size.
add_packed_launcher(launch_app_stack_64m --stack-size 64M "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>")
add_packed_launcher(launch_no_entry --no-check-export "$<TARGET_FILE:no_entry_app>")
# A first entry with a library's name and text inside, made here so no fake binary is tracked.
set(launch_not_library_file "${CMAKE_CURRENT_BINARY_DIR}/not_a_library.dll")
configure_file("${fixtures}/not_a_library.txt" "${launch_not_library_file}" COPYONLY)
add_packed_launcher(launch_not_library --no-check-export "${launch_not_library_file}")

function(add_crafted_launcher name payload)
    tarven_add_launcher(${name} "${payload}")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TARVEN_TEST_BIN_DIR}")
    add_dependencies(launch_launchers ${name})
endfunction()

set(launch_test_properties RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})

add_crafted_launcher(launch_damaged_header "${fixtures}/damaged_header.payload")
add_crafted_launcher(launch_empty_payload "${fixtures}/empty.payload")
