# config: the configuration folder and its paths, the saved preferences, the device id and the
# private file writer.
set(VESK_RELAY_URL "wss://relay.vesk.run/agent" CACHE STRING "Default relay WebSocket endpoint (wss, path /agent)")
set(VESK_ZUNDRA_URL "https://zundra.vesk.run" CACHE STRING "Default origin of the Zundra companion service")
vesk_library(NAME config SOURCES src/config.cpp DEPS vesk_runtime_base vesk_private_files vesk_json ${VESK_FMT})
target_compile_definitions(vesk_config PRIVATE VESK_RELAY_URL="${VESK_RELAY_URL}" VESK_ZUNDRA_URL="${VESK_ZUNDRA_URL}")
vesk_test(NAME config_test SOURCES tests/config_test.cpp DEPS vesk_config LABELS sanitize)
