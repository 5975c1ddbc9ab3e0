# The client's reply handling: arbitrary datagrams from a monitored server's address.
trvx_fuzz_target(fuzz_client_reply SOURCES fuzz_client_reply.cpp
  DEPS trvx_client_core trvx_strings_TrvxC)
# The session socket's frames: the reader and every decoder.
trvx_fuzz_target(fuzz_session_frames SOURCES fuzz_session_frames.cpp
  DEPS trvx_client_core trvx_strings_TrvxC)
