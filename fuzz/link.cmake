# UPS link: the frame collectors and answer parsers of the three data protocols, which read
# bytes straight from the UPS, and the line protocol of a NUT server with its LIST VAR reader.
trvx_fuzz_target(fuzz_caret_frame SOURCES fuzz_caret_frame.cpp DEPS trvx_link)
trvx_fuzz_target(fuzz_esc_frame SOURCES fuzz_esc_frame.cpp DEPS trvx_link)
trvx_fuzz_target(fuzz_q1_frame SOURCES fuzz_q1_frame.cpp DEPS trvx_link)
trvx_fuzz_target(fuzz_nut_lines SOURCES fuzz_nut_lines.cpp DEPS trvx_link)
