# Client configuration file: whatever TrvxC.cfg holds is refused or read without harm, and
# what is read writes back stably.
trvx_fuzz_target(fuzz_load_config SOURCES fuzz_load_config.cpp DEPS trvx_client_model)
