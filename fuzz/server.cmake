# TrvxS request handler: any datagram, from any port, with or without a permit, between any
# timer ticks, is handled without harm and keeps the published countdown in range.
# The server core's sources are compiled in so the fuzzer sees their coverage.
set(_srv ${PROJECT_SOURCE_DIR}/server/app)
trvx_fuzz_target(fuzz_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_request.cpp
          ${_srv}/server_dlg.h ${_srv}/server_dlg.cpp ${_srv}/server_config.cpp
          ${_srv}/server_view.cpp ${_srv}/tray_state.cpp
          ${PROJECT_SOURCE_DIR}/common/datagram_frame.cpp
          ${PROJECT_SOURCE_DIR}/common/datagram_messages.cpp
  DEPS trvx_link trvx_common trvx_platform trvx_strings_TrvxS Qt6::Core Qt6::Network)
