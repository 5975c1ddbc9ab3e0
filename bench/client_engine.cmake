# One pass of the client's monitor engine over 1,000 and 10,000 UPS entries.
trvx_benchmark(client_engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_engine_bench.cpp
  DEPS trvx_client_core trvx_strings_TrvxC)
