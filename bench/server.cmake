# TrvxS: status round trips against the server core versus a bare UDP echo on loopback, the
# program's memory and idle CPU while it polls a simulated UPS, and its NUT front against
# NUT's own upsd.
trvx_benchmark(server_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_datagram_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/server_footprint_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/nut_front_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/server_bench_main.cpp
  DEPS trvx_server_app trvx_strings_TrvxS trvx_upsim_client)
if(TARGET TrvxS)
  target_compile_definitions(server_bench PRIVATE TRVXS_PATH="$<TARGET_FILE:TrvxS>")
  add_dependencies(server_bench TrvxS)
endif()
# The NUT request loop nut_instructions.sh counts instructions of under callgrind.
add_executable(nut_getvar_count ${CMAKE_CURRENT_SOURCE_DIR}/nut_getvar_count.cpp)
target_include_directories(nut_getvar_count PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(nut_getvar_count PRIVATE trvx_server_app trvx_strings_TrvxS)
