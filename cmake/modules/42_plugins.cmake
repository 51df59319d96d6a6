# plugins: plug-in discovery, tool runs and their artifact uploads. Upper-casing of plug-in names
# (for their "{}_BIN" variables) uses ICU's root-locale case mapping; the webview already brings ICU.
find_package(ICU REQUIRED COMPONENTS uc data)
vesk_library(NAME plugins
  SOURCES src/plugins/discovery.cpp src/plugins/artifacts.cpp src/plugins/tool_run.cpp
  DEPS vesk_process vesk_workdir vesk_http vesk_protocol vesk_private_files ICU::uc ICU::data ${VESK_FMT})
vesk_test(NAME plugins_test
  SOURCES tests/plugins/discovery_test.cpp tests/plugins/artifacts_test.cpp tests/plugins/tool_run_test.cpp
  DEPS vesk_plugins vesk_test_https LABELS sanitize TIMEOUT 120)
