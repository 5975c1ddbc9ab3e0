# The session socket: one monitor pass with 0 and 50 attached sessions, and applying a
# 1,000-entry configuration sent by a session; and the pass with trvx-web's recorder attached.
trvx_benchmark(client_session_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_session_bench.cpp
  DEPS trvx_client_core trvx_strings_TrvxC trvx_web_service)
target_compile_definitions(client_session_bench PRIVATE TRVX_WEB_PROGRAM="$<TARGET_FILE:trvx-web>")
add_dependencies(client_session_bench trvx-web)
