# runtime/private_files: upkeep of files written whole through a temporary sibling (sweeping the
# leftovers of killed writers, syncing the folder after the rename).
vesk_library(NAME private_files SOURCES src/runtime/private_files.cpp DEPS vesk_runtime_base)
vesk_test(NAME private_files_test SOURCES tests/runtime/private_files_test.cpp DEPS vesk_private_files LABELS sanitize)
