# node core: the shell seam, the node lifecycle and the command dispatcher (no GTK).
vesk_library(NAME node_core SOURCES src/node_shell.cpp DEPS vesk_runtime_base vesk_json)
vesk_test(NAME node_core_test SOURCES tests/node/node_shell_test.cpp DEPS vesk_node_core LABELS sanitize)
