# Child processes, and the private work folder.
vesk_library(NAME process SOURCES src/runtime/process.cpp DEPS vesk_runtime_base)
vesk_library(NAME workdir SOURCES src/runtime/workdir.cpp DEPS vesk_runtime_base ${VESK_FMT})
vesk_test(NAME process_test SOURCES tests/runtime/process_test.cpp tests/runtime/workdir_test.cpp
  DEPS vesk_process vesk_workdir LABELS sanitize)
