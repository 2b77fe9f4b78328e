# The launcher: its subsystems as one static library, the entry as a library of its own, the
# options every launcher executable is linked with, and the launcher images that the packer
# packs into.
enable_language(ASM)

set(TARVEN_LAUNCHER_COMPILE_OPTIONS
    -Os -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections)
# The stack reserve is the one that run_code gets by default, as tarven-pack writes it too:
# 8 MiB of address space, committed only as the stack grows.
set(TARVEN_LAUNCHER_STACK_BYTES 8388608)
set(TARVEN_LAUNCHER_LINK_OPTIONS
    -mwindows -municode -static -static-libgcc -static-libstdc++ -s -Wl,--gc-sections
    -Wl,--stack,${TARVEN_LAUNCHER_STACK_BYTES})
# A launcher starts at its own entry in place of the C runtime's start-up code (launcher/entry.cpp).
set(TARVEN_LAUNCHER_ENTRY_OPTIONS -nostartfiles -Wl,--entry=launcher_entry -Wl,--undefined=launcher_entry)

file(GLOB tarven_launcher_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/support/*.cpp"
    "${CMAKE_SOURCE_DIR}/paths/*.cpp"
    "${CMAKE_SOURCE_DIR}/payload/*.cpp"
    "${CMAKE_SOURCE_DIR}/child/*.cpp"
    "${CMAKE_SOURCE_DIR}/cleanup/*.cpp"
    "${CMAKE_SOURCE_DIR}/cache/*.cpp"
    "${CMAKE_SOURCE_DIR}/launcher/*.cpp")
# The entries go into the entry libraries: each image links one of them.
set(tarven_process_entry "${CMAKE_SOURCE_DIR}/launcher/entry.cpp")
list(REMOVE_ITEM tarven_launcher_sources "${CMAKE_SOURCE_DIR}/launcher/main.cpp"
                                         "${CMAKE_SOURCE_DIR}/launcher/cached_main.cpp" "${tarven_process_entry}")
# The decoder's side of the payload goes only into the launchers that carry zstd.
file(GLOB tarven_compressed_payload_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/payload/compressed_*.cpp")
list(REMOVE_ITEM tarven_launcher_sources ${tarven_compressed_payload_sources})

add_library(tarven_launcher STATIC ${tarven_launcher_sources})
target_include_directories(tarven_launcher PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(tarven_launcher PUBLIC shell32)
target_compile_definitions(tarven_launcher PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0601)
target_compile_options(tarven_launcher PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})

add_library(tarven_entry STATIC "${CMAKE_SOURCE_DIR}/launcher/main.cpp" "${tarven_process_entry}")
target_link_libraries(tarven_entry PUBLIC tarven_launcher)
target_compile_options(tarven_entry PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})
# The cached launcher's entry: a library of its own, so that only cached images hold the cache.
add_library(tarven_cached_entry STATIC "${CMAKE_SOURCE_DIR}/launcher/cached_main.cpp" "${tarven_process_entry}")
target_link_libraries(tarven_cached_entry PUBLIC tarven_launcher)
target_compile_options(tarven_cached_entry PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})

# zstd, cross-built by scripts/build-zstd-windows: decompression only for the launchers, the
# whole library for tarven-pack.exe.
set(TARVEN_ZSTD_WINDOWS "${TARVEN_OUTPUT_DIR}/zstd-windows" CACHE PATH
    "zstd built for Windows by scripts/build-zstd-windows")
if(NOT EXISTS "${TARVEN_ZSTD_WINDOWS}/decoder/libzstd.a" OR NOT EXISTS "${TARVEN_ZSTD_WINDOWS}/full/libzstd.a")
    message(FATAL_ERROR "No zstd for Windows in ${TARVEN_ZSTD_WINDOWS}: run make build, or scripts/build-zstd-windows")
endif()
foreach(part decoder full)
    add_library(tarven_zstd_${part} STATIC IMPORTED GLOBAL)
    set_target_properties(tarven_zstd_${part} PROPERTIES
        IMPORTED_LOCATION "${TARVEN_ZSTD_WINDOWS}/${part}/libzstd.a"
        INTERFACE_INCLUDE_DIRECTORIES "${TARVEN_ZSTD_WINDOWS}/include")
endforeach()

add_library(tarven_compressed_payload STATIC ${tarven_compressed_payload_sources})
target_link_libraries(tarven_compressed_payload PUBLIC tarven_launcher tarven_zstd_decoder)
target_compile_options(tarven_compressed_payload PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})

# The entries of the images with the decoder, per-run and cached.
foreach(entry main cached_main)
    set(entry_library tarven_entry_zstd)
    if(entry STREQUAL cached_main)
        set(entry_library tarven_cached_entry_zstd)
    endif()
    add_library(${entry_library} STATIC "${CMAKE_SOURCE_DIR}/launcher/${entry}.cpp" "${tarven_process_entry}")
    target_link_libraries(${entry_library} PUBLIC tarven_launcher tarven_compressed_payload)
    target_compile_definitions(${entry_library} PRIVATE TARVEN_COMPRESSED_PAYLOADS)
    target_compile_options(${entry_library} PRIVATE ${TARVEN_LAUNCHER_COMPILE_OPTIONS})
endforeach()

# The payload section goes last in the image, after a gap for the resources.
set(TARVEN_PAYLOAD_SCRIPT "${CMAKE_SOURCE_DIR}/cmake/payload.ld")

# Where the cross compiler keeps its runtime DLLs (libstdc++ and libgcc in one directory,
# libwinpthread in another), as tarven-pack's --dll-path arguments: for the applications that
# the build links without -static.
set(TARVEN_COMPILER_RUNTIME_DLL_SEARCH)
foreach(runtime_dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime_dll}
                    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(runtime_path "${runtime_path}" REALPATH)
    get_filename_component(runtime_directory "${runtime_path}" DIRECTORY)
    list(APPEND TARVEN_COMPILER_RUNTIME_DLL_SEARCH --dll-path "${runtime_directory}")
endforeach()

set(TARVEN_FINISH_LAUNCHER "${TARVEN_BIN_DIR}/tarven-finish-launcher" CACHE FILEPATH
    "The host tool that writes a linked launcher's resources and lays out its payload")

# Links the launcher executable NAME with the payload file PAYLOAD embedded as it is, byte for
# byte, for the GUI subsystem or, with CONSOLE, the console subsystem; with CACHED, a launcher
# that runs its application from the per-user cache; with ZSTD, one that carries the decoder of
# compressed payloads. The result has no resources yet and a gap before its payload: an image
# for the packer.
function(tarven_link_launcher_image name payload)
    cmake_parse_arguments(PARSE_ARGV 2 arg "CONSOLE;CACHED;ZSTD" "" "")
    set(assembly "${CMAKE_CURRENT_BINARY_DIR}/${name}_payload.S")
    set(PAYLOAD_FILE "${payload}")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/payload.S.in" "${assembly}" @ONLY)
    set_source_files_properties("${assembly}" PROPERTIES OBJECT_DEPENDS "${payload}")
    add_executable(${name} "${assembly}")
    if(arg_CACHED AND arg_ZSTD)
        target_link_libraries(${name} PRIVATE tarven_cached_entry_zstd tarven_compressed_payload tarven_launcher)
    elseif(arg_ZSTD)
        target_link_libraries(${name} PRIVATE tarven_entry_zstd tarven_compressed_payload tarven_launcher)
    elseif(arg_CACHED)
        target_link_libraries(${name} PRIVATE tarven_cached_entry tarven_launcher)
    else()
        target_link_libraries(${name} PRIVATE tarven_entry tarven_launcher)
    endif()
    set(link_options ${TARVEN_LAUNCHER_LINK_OPTIONS} ${TARVEN_LAUNCHER_ENTRY_OPTIONS})
    if(arg_CONSOLE)
        list(TRANSFORM link_options REPLACE "^-mwindows$" "-mconsole")
    endif()
    # No time stamp in the image, so that the same sources give the same bytes.
    target_link_options(${name} PRIVATE ${link_options} -Wl,--no-insert-timestamp "-Wl,-T,${TARVEN_PAYLOAD_SCRIPT}")
    set_target_properties(${name} PROPERTIES LINK_DEPENDS "${TARVEN_PAYLOAD_SCRIPT}")
endfunction()

# Links a runnable launcher NAME with the payload file PAYLOAD embedded as it is [CONSOLE]: for
# tests and the base launcher; users make theirs with tarven-pack.
function(tarven_add_launcher name payload)
    tarven_link_launcher_image(${name} "${payload}" ${ARGN})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TARVEN_BIN_DIR}")
    # The packer's image step: the manifest in, the payload where packed launchers have it.
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND "${TARVEN_FINISH_LAUNCHER}" "$<TARGET_FILE:${name}>" VERBATIM)
endfunction()

# The launcher images that tarven-pack packs into, one per subsystem and mode, in lib/tarven.
set(tarven_empty_payload "${CMAKE_SOURCE_DIR}/resources/empty.payload")
set(TARVEN_LAUNCHER_IMAGES)
add_custom_target(tarven_launcher_images)
foreach(kind gui console gui-cached console-cached gui-zstd console-zstd gui-cached-zstd console-cached-zstd)
    set(image_options)
    if(kind MATCHES "^console")
        list(APPEND image_options CONSOLE)
    endif()
    if(kind MATCHES "-cached")
        list(APPEND image_options CACHED)
    endif()
    if(kind MATCHES "-zstd$")
        list(APPEND image_options ZSTD)
    endif()
    string(REPLACE "-" "_" target_kind "${kind}")
    tarven_link_launcher_image(tarven_launcher_image_${target_kind} "${tarven_empty_payload}" ${image_options})
    set_target_properties(tarven_launcher_image_${target_kind} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY "${TARVEN_LIB_DIR}" OUTPUT_NAME "launcher-${kind}" SUFFIX ".image")
    list(APPEND TARVEN_LAUNCHER_IMAGES "${TARVEN_LIB_DIR}/launcher-${kind}.image")
    add_dependencies(tarven_launcher_images tarven_launcher_image_${target_kind})
endforeach()

# The launcher with a header-only payload: what every launcher costs before its payload.
tarven_add_launcher(tarven "${tarven_empty_payload}")
