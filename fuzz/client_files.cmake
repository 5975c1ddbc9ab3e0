# Files of the client side that a user or another program can damage: the events log, the
# model table TrvxC.dat and the starter's per-user list TrvxC.loc. The parsing sources are
# compiled in for coverage.
set(_model ${PROJECT_SOURCE_DIR}/client/model)
trvx_fuzz_target(fuzz_event_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_event_log.cpp
          ${PROJECT_SOURCE_DIR}/client/events/event_log.cpp
          ${PROJECT_SOURCE_DIR}/client/events/event_log_index.cpp
  DEPS trvx_client_model trvx_common trvx_platform trvx_strings_TrvxC Qt6::Core)
trvx_fuzz_target(fuzz_model_table
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_model_table.cpp
          ${_model}/trvx_config.cpp ${_model}/ups_event_cfg.cpp ${_model}/ups_config.cpp
          ${_model}/task_config.cpp ${_model}/config_file.cpp
          ${PROJECT_SOURCE_DIR}/common/codepage.cpp
  DEPS trvx_common trvx_platform trvx_strings_TrvxC Qt6::Core Qt6::Network PkgConfig::SODIUM)
trvx_fuzz_target(fuzz_user_locations
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_user_locations.cpp
          ${PROJECT_SOURCE_DIR}/starter/client/user_configs.cpp
          ${PROJECT_SOURCE_DIR}/common/archive.cpp
  DEPS trvx_starter_core trvx_common trvx_platform)
