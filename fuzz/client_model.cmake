# Client configuration file: whatever TrvxC.cfg holds is refused or read without harm, and
# what is read writes back stably. The model sources are compiled in for coverage.
set(_model ${PROJECT_SOURCE_DIR}/client/model)
trvx_fuzz_target(fuzz_load_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_load_config.cpp
          ${_model}/trvx_config.cpp ${_model}/ups_event_cfg.cpp ${_model}/ups_config.cpp
          ${_model}/task_config.cpp ${_model}/config_file.cpp
          ${PROJECT_SOURCE_DIR}/common/archive.cpp
  DEPS trvx_common trvx_platform Qt6::Core Qt6::Network PkgConfig::SODIUM)
