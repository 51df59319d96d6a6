# Child processes.
vesk_library(NAME process SOURCES src/runtime/process.cpp DEPS vesk_runtime_base)
vesk_test(NAME process_test SOURCES tests/runtime/process_test.cpp DEPS vesk_process LABELS sanitize)
