# Compressed launchers for the round trips and the damaged payloads: a tree of many shapes,
# made deterministically at build time, packed with --compress, and a console launcher at the
# default level with the other modes (--console, --utf8, --stack-size).
set(compressed_tree "${TARVEN_TEST_BIN_DIR}/compressed_tree")
set(compressed_tree_stamp "${CMAKE_CURRENT_BINARY_DIR}/compressed_tree.stamp")
add_custom_command(
    OUTPUT "${compressed_tree_stamp}"
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/make-compressed-tree" "${compressed_tree}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${compressed_tree_stamp}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/make-compressed-tree"
    COMMENT "Making the tree of the compressed round trips")
add_custom_target(compressed_tree DEPENDS "${compressed_tree_stamp}")

# A fast level: the shapes, not the level, are what these rows try.
add_packed_launcher(compressed_shapes --compress=3
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>" "${compressed_tree}"
    DEPENDS compressed_tree "${compressed_tree_stamp}")
add_packed_launcher(compressed_console --compress --console --utf8 --stack-size 16M
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    "${fixtures}/not_a_library.txt=data/notes/readme.txt")

set(compression_test_properties RESOURCE_LOCK ${TARVEN_LAUNCHER_RUNS_LOCK})

# Compressed and cached: the first start decodes the build; a file larger than a block, which a
# later start's repair decodes again from both its blocks.
add_packed_launcher(cache_compressed --cache=cache_app --compress=3
    "$<TARGET_FILE:launch_app>" "$<TARGET_FILE:launch_dependency>"
    "${fixtures}/not_a_library.txt=data/notes/readme.txt" "${compressed_tree}/large/noise.bin=large/noise.bin"
    DEPENDS compressed_tree "${compressed_tree_stamp}")
