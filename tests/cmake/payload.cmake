# The payload tests that a GoogleTest under Wine cannot set up: a Linux file-size limit on the
# probe, which makes Wine report writes that succeed having written less than asked.
add_test(NAME payload_short_write
         COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/payload_short_write.sh" "${CMAKE_BINARY_DIR}/wine-run"
                 "$<TARGET_FILE:payload_probe>")
set_tests_properties(payload_short_write PROPERTIES TIMEOUT 120)
