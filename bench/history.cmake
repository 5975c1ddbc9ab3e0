# The power history: the file of one UPS after a generated ten years, and the history
# queries of 30 days and 10 years at 2,000 points.
trvx_benchmark(history_store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/history_store_bench.cpp
  DEPS trvx_history)
