# Idle cost of TrvxS and TrvxC (wake-ups, CPU, private dirty memory) against NUT's
# dummy-ups + upsd and upsmon, over the same stretch of time. A plain program, not a Google
# Benchmark: `idle_bench [seconds] [runs]`, 120 s and three runs unless told.
if(TARGET trvx_e2e_support)
  add_executable(idle_bench ${CMAKE_CURRENT_SOURCE_DIR}/idle_bench.cpp)
  target_include_directories(idle_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(idle_bench PRIVATE trvx_e2e_support Qt6::Core)
endif()
