# Launchers of a C++ application that needs the toolchain's runtime DLLs: one packed with them
# taken from --dll-path, one packed without them (the packer warns), to run under Wine.
add_library(runtime_app SHARED "${CMAKE_CURRENT_SOURCE_DIR}/apps/runtime_app.cpp")
set_target_properties(runtime_app PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${launch_app_dir}")
target_link_options(runtime_app PRIVATE -s)

add_packed_launcher(runtime_dlls_bundled --strict ${TARVEN_COMPILER_RUNTIME_DLL_SEARCH} "$<TARGET_FILE:runtime_app>"
    DEPENDS runtime_app)
add_packed_launcher(runtime_dlls_missing "$<TARGET_FILE:runtime_app>" DEPENDS runtime_app)

set(runtime_dlls_test_properties RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})
