# protocol (inbound): the relay-to-node messages, the payload records, the graph
# worker capabilities and the engine output records, with the writers of the last
# two's rows and record.
vesk_library(NAME protocol_in
  SOURCES src/protocol/server_message.cpp src/protocol/payloads_read.cpp
          src/protocol/graph_worker.cpp src/protocol/engine_output.cpp
  DEPS vesk_json_read vesk_json_write)
vesk_test(NAME protocol_in_test
  SOURCES tests/protocol/server_message_test.cpp tests/protocol/payloads_test.cpp
          tests/protocol/graph_worker_test.cpp tests/protocol/engine_output_test.cpp
  DEPS vesk_protocol_in LABELS sanitize)
vesk_fuzzer(NAME fuzz_server_message SOURCES fuzz/server_message.cpp DEPS vesk_protocol_in)
vesk_fuzzer(NAME fuzz_graph_worker_capabilities SOURCES fuzz/graph_worker_capabilities.cpp DEPS vesk_protocol_in)
vesk_fuzzer(NAME fuzz_asr_output SOURCES fuzz/asr_output.cpp DEPS vesk_protocol_in)
vesk_fuzzer(NAME fuzz_embed_output SOURCES fuzz/embed_output.cpp DEPS vesk_protocol_in)
