# Registry store parser: any file content reads without harm and survives a rewrite.
trvx_fuzz_target(fuzz_registry_store SOURCES registry_store_fuzz.cpp DEPS trvx_platform)
