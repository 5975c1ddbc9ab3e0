# Registry store parser: any file content reads without harm and survives a rewrite.
# The store's sources are compiled in so the fuzzer sees their coverage.
trvx_fuzz_target(fuzz_registry_store
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_store_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/platform/registry_store.cpp
          ${PROJECT_SOURCE_DIR}/platform/file_util.cpp)
