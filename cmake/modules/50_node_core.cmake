# node core: the shell seam, the node lifecycle and the command dispatcher (no GTK).
vesk_library(NAME node_core
  SOURCES src/node_shell.cpp src/node_lifecycle.cpp src/node_commands.cpp
  DEPS vesk_runtime_base vesk_json vesk_config vesk_work_gate vesk_deviceauth vesk_zivodov ${VESK_FMT}
       vesk_zundra vesk_zundra_supervisor)
vesk_test(NAME node_core_test
  SOURCES tests/node/node_shell_test.cpp tests/node/node_lifecycle_test.cpp
          tests/node/node_commands_test.cpp
  DEPS vesk_node_core LABELS sanitize)
