# The relocatable toolkit: bin/tarven-pack (and bin/tarven-pack.exe), lib/tarven (the launcher
# images that the packer packs into) and lib/cmake/Tarven (the package with the cross
# toolchain file). The Windows tree installs the images and the Windows packer, the host tree
# the packer and the package files; `make install` runs both.
if(WIN32)
    install(FILES ${TARVEN_LAUNCHER_IMAGES} DESTINATION lib/tarven)
    if(TARGET tarven-pack)
        install(TARGETS tarven-pack RUNTIME DESTINATION bin)
    endif()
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
                  "${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
            DESTINATION lib/cmake/Tarven)
endif()
