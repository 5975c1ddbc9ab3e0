# TrvxS request handler: any datagram, from any port, with or without a permit, between any
# timer ticks, is handled without harm and keeps the published countdown in range.
trvx_fuzz_target(fuzz_request SOURCES fuzz_request.cpp DEPS trvx_server_app trvx_strings_TrvxS)
