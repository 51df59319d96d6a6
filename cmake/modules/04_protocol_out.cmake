# protocol/out: what the node writes to the relay and to plug-ins, and the live-audio frame reader.
vesk_library(NAME protocol_out
  SOURCES src/protocol/audio_frame.cpp src/protocol/records.cpp src/protocol/agent_message.cpp
          src/protocol/tool_request_file.cpp
  DEPS vesk_json_write ${VESK_FMT})
# The graph worker and engine output rows that outbound messages carry are written by the inbound
# half's library (looked up when the build is generated, so the order of the module files is free).
target_link_libraries(vesk_protocol_out PUBLIC $<TARGET_NAME_IF_EXISTS:vesk_protocol_in>)
vesk_test(NAME protocol_out_test
  SOURCES tests/protocol/audio_frame_test.cpp tests/protocol/agent_message_test.cpp
          tests/protocol/tool_request_file_test.cpp
  DEPS vesk_protocol_out LABELS sanitize)
vesk_fuzzer(NAME fuzz_audio_frame SOURCES fuzz/audio_frame_fuzzer.cpp DEPS vesk_protocol_out)
vesk_bench(NAME vesk_bench SOURCES bench/protocol_bench.cpp DEPS vesk_protocol ${VESK_FMT})
vesk_fuzzer(NAME fuzz_agent_message SOURCES fuzz/agent_message_fuzzer.cpp DEPS vesk_protocol_out vesk_json_read)
