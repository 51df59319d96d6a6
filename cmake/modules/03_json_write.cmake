# runtime/json_write: the compact and indented JSON writers.
vesk_library(NAME json_write SOURCES src/runtime/json_write.cpp DEPS nlohmann_json::nlohmann_json)
vesk_test(NAME json_write_test SOURCES tests/runtime/json_write_test.cpp DEPS vesk_json_write LABELS sanitize)
vesk_fuzzer(NAME fuzz_json_write SOURCES fuzz/json_write_fuzzer.cpp DEPS vesk_json_write)
vesk_fuzzer(NAME fuzz_json_write_value SOURCES fuzz/json_write_value_fuzzer.cpp DEPS vesk_json_write vesk_json_read)
