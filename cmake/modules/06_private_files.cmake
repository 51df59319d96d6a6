# runtime/private_files: reading a file whole, the private atomic write through a temporary sibling,
# and its upkeep (sweeping the leftovers of killed writers, syncing the folder after the rename).
vesk_library(NAME private_files SOURCES src/runtime/private_files.cpp DEPS vesk_runtime_base)
vesk_test(NAME private_files_test SOURCES tests/runtime/private_files_test.cpp DEPS vesk_private_files LABELS sanitize)
