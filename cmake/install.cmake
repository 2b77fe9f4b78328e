# The relocatable toolkit: bin/tarven-pack, lib/tarven (what launchers are linked from) and
# lib/cmake/Tarven (the package). The Windows tree installs the launcher's parts, the host tree
# the packer and the package files; `make install` runs both.
if(WIN32)
    install(FILES
        "${TARVEN_LIB_DIR}/libtarven_launcher.a"
        "${TARVEN_LIB_DIR}/libtarven_entry.a"
        "${TARVEN_LIB_DIR}/tarven_manifest.o"
        "${TARVEN_LIB_DIR}/link-options.txt"
        "${TARVEN_LIB_DIR}/payload.ld"
        "${TARVEN_LIB_DIR}/tarven.manifest"
        DESTINATION lib/tarven)
else()
    if(TARGET tarven-pack)
        install(TARGETS tarven-pack RUNTIME DESTINATION bin)
    endif()
    include(CMakePackageConfigHelpers)
    set(tarven_package_dir "${CMAKE_BINARY_DIR}/package")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/TarvenConfig.cmake.in"
                   "${tarven_package_dir}/TarvenConfig.cmake" @ONLY)
    write_basic_package_version_file("${tarven_package_dir}/TarvenConfigVersion.cmake"
                                     VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
    install(FILES "${tarven_package_dir}/TarvenConfig.cmake"
                  "${tarven_package_dir}/TarvenConfigVersion.cmake"
            DESTINATION lib/cmake/Tarven)
endif()
