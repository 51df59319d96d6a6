# work_gate: the device-wide work permit and its watched state.
vesk_library(NAME work_gate SOURCES src/work_gate.cpp DEPS vesk_runtime_base)
vesk_test(NAME work_gate_test SOURCES tests/work_gate_test.cpp DEPS vesk_work_gate LABELS sanitize)
