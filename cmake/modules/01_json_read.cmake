# runtime/json_read: the strict JSON reader (nlohmann SAX), the ordered value, the record reader.
vesk_library(NAME json_read SOURCES src/runtime/json_read.cpp DEPS nlohmann_json::nlohmann_json)
vesk_test(NAME json_read_test SOURCES tests/runtime/json_read_test.cpp DEPS vesk_json_read LABELS sanitize)
vesk_fuzzer(NAME fuzz_json_parse_value SOURCES fuzz/json_parse_value.cpp DEPS vesk_json_read)
