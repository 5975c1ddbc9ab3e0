# Files of the client side that a user or another program can damage: the events log, the
# model table TrvxC.dat and the starter's per-user list TrvxC.loc.
trvx_fuzz_target(fuzz_event_log SOURCES fuzz_event_log.cpp
  DEPS trvx_client_events trvx_client_model trvx_strings_TrvxC)
trvx_fuzz_target(fuzz_model_table SOURCES fuzz_model_table.cpp
  DEPS trvx_client_model trvx_strings_TrvxC)
trvx_fuzz_target(fuzz_user_locations SOURCES fuzz_user_locations.cpp DEPS trvx_starter_client)
