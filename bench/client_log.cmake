# Events log: the viewer's load and LoadInto over a one-million-line log against `grep -c`
# and `wc -l` on the same file.
trvx_benchmark(client_log_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_log_bench.cpp
  DEPS trvx_client_events trvx_strings_TrvxC)
