# The client's reply handling: arbitrary datagrams from a monitored server's address.
trvx_fuzz_target(fuzz_client_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_client_reply.cpp
  DEPS trvx_client_core trvx_strings_TrvxC)
