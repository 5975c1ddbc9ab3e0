# Envelopes of signed datagrams: any datagram parses without harm, and only what the key
# sealed opens under it.
trvx_fuzz_target(fuzz_datagram_envelope SOURCES fuzz_datagram_envelope.cpp DEPS trvx_common)
