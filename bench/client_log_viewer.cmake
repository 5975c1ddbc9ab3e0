# Events log viewer: opening a one-million-line log (index, first rows, first paint of the
# viewer's list), scrolling page by page, and the memory held against the file's size.
trvx_benchmark(client_log_viewer_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_log_viewer_bench.cpp
  DEPS trvx_client_events_ui trvx_client_events trvx_strings_TrvxC Qt6::Widgets)
