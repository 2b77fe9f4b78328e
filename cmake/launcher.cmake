# The launcher: its subsystems as one static library, the entry as a library of its own, the
# manifest as a resource object, and the options every launcher executable is linked with.
enable_language(ASM)

set(TARVEN_LAUNCHER_COMPILE_OPTIONS
    -Os -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections -Wall -Wextra)
set(TARVEN_LAUNCHER_LINK_OPTIONS
    -mwindows -municode -static -static-libgcc -static-libstdc++ -s -Wl,--gc-sections
    -Wl,--undefined=wWinMain)

file(GLOB tarven_launcher_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/support/*.cpp"
    "${CMAKE_SOURCE_DIR}/paths/*.cpp"
    "${CMAKE_SOURCE_DIR}/payload/*.cpp"
    "${CMAKE_SOURCE_DIR}/child/*.cpp"
    "${CMAKE_SOURCE_DIR}/launcher/*.cpp")
list(REMOVE_ITEM tarven_launcher_sources "${CMAKE_SOURCE_DIR}/launcher/main.cpp")

add_library(tarven_launcher STATIC ${tarven_launcher_sources})
target_include_directories(tarven_launcher PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(tarven_launcher PUBLIC shell32)
target_compile_definitions(tarven_launcher PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0601)
target_compile_options(tarven_launcher PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})
set_target_properties(tarven_launcher PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${TARVEN_LIB_DIR}")

add_library(tarven_entry STATIC "${CMAKE_SOURCE_DIR}/launcher/main.cpp")
target_link_libraries(tarven_entry PUBLIC tarven_launcher)
target_compile_options(tarven_entry PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})
set_target_properties(tarven_entry PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${TARVEN_LIB_DIR}")

set(TARVEN_MANIFEST_OBJECT "${TARVEN_LIB_DIR}/tarven_manifest.o")
add_custom_command(
    OUTPUT "${TARVEN_MANIFEST_OBJECT}"
    COMMAND "${CMAKE_RC_COMPILER}" -O coff -I "${CMAKE_SOURCE_DIR}/resources"
            -i "${CMAKE_SOURCE_DIR}/resources/tarven.rc" -o "${TARVEN_MANIFEST_OBJECT}"
    DEPENDS "${CMAKE_SOURCE_DIR}/resources/tarven.rc" "${CMAKE_SOURCE_DIR}/resources/tarven.manifest"
    COMMENT "Compiling the launcher manifest")
add_custom_target(tarven_manifest ALL DEPENDS "${TARVEN_MANIFEST_OBJECT}")

# The packer links launchers with exactly these options, one per line.
string(REPLACE ";" "\n" tarven_link_lines "${TARVEN_LAUNCHER_LINK_OPTIONS}")
file(WRITE "${TARVEN_LIB_DIR}/link-options.txt" "${tarven_link_lines}\n")

# The payload section goes last in the image; the packer links with the same script.
set(TARVEN_PAYLOAD_SCRIPT "${TARVEN_LIB_DIR}/payload.ld")
configure_file("${CMAKE_SOURCE_DIR}/cmake/payload.ld" "${TARVEN_PAYLOAD_SCRIPT}" COPYONLY)
# The packer compiles the manifest again when it adds an icon or version strings.
configure_file("${CMAKE_SOURCE_DIR}/resources/tarven.manifest" "${TARVEN_LIB_DIR}/tarven.manifest" COPYONLY)

set(TARVEN_ALIGN_PAYLOAD "${TARVEN_BIN_DIR}/tarven-align-payload" CACHE FILEPATH
    "The host tool that moves a linked launcher's payload to a page boundary")

# Links a launcher executable NAME with the payload file PAYLOAD embedded as it is, byte for
# byte. For tests and the base launcher; users make theirs with tarven-pack. CONSOLE makes it a
# console-subsystem program: the runtime's console start-up then calls the same wWinMain.
function(tarven_add_launcher name payload)
    cmake_parse_arguments(PARSE_ARGV 2 arg "CONSOLE" "" "")
    set(link_options ${TARVEN_LAUNCHER_LINK_OPTIONS})
    if(arg_CONSOLE)
        list(TRANSFORM link_options REPLACE "^-mwindows$" "-mconsole")
    endif()
    set(assembly "${CMAKE_CURRENT_BINARY_DIR}/${name}_payload.S")
    set(PAYLOAD_FILE "${payload}")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/payload.S.in" "${assembly}" @ONLY)
    set_source_files_properties("${assembly}" PROPERTIES OBJECT_DEPENDS "${payload}")
    add_executable(${name} "${assembly}")
    target_link_libraries(${name} PRIVATE tarven_entry tarven_launcher "${TARVEN_MANIFEST_OBJECT}")
    target_link_options(${name} PRIVATE ${link_options} "-Wl,-T,${TARVEN_PAYLOAD_SCRIPT}")
    set_target_properties(${name} PROPERTIES LINK_DEPENDS "${TARVEN_PAYLOAD_SCRIPT}")
    add_dependencies(${name} tarven_manifest)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TARVEN_BIN_DIR}")
    # The packer's last step: the payload on a page boundary of the file, so that it is mapped.
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND "${TARVEN_ALIGN_PAYLOAD}" "$<TARGET_FILE:${name}>" VERBATIM)
endfunction()

# The launcher with a header-only payload: what every launcher costs before its payload.
set(tarven_empty_payload "${CMAKE_SOURCE_DIR}/resources/empty.payload")
tarven_add_launcher(tarven "${tarven_empty_payload}")
