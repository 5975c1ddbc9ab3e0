# UPS link: the frame collectors and answer parsers of the three data protocols, which read
# bytes straight from the UPS. The parser sources are compiled into each target so that they
# carry the fuzzer's coverage instrumentation.
set(_link ${PROJECT_SOURCE_DIR}/server/link)
trvx_fuzz_target(fuzz_caret_frame SOURCES fuzz_caret_frame.cpp ${_link}/caret_protocol.cpp)
trvx_fuzz_target(fuzz_esc_frame SOURCES fuzz_esc_frame.cpp ${_link}/esc_protocol.cpp)
trvx_fuzz_target(fuzz_q1_frame SOURCES fuzz_q1_frame.cpp ${_link}/q1_protocol.cpp)
