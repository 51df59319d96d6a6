# protocol/out: what the node writes to the relay and to plug-ins, and the live-audio frame reader.
vesk_library(NAME protocol_out
  SOURCES src/protocol/audio_frame.cpp
  DEPS vesk_json_write ${VESK_FMT})
vesk_test(NAME protocol_out_test
  SOURCES tests/protocol/audio_frame_test.cpp
  DEPS vesk_protocol_out LABELS sanitize)
vesk_fuzzer(NAME fuzz_audio_frame SOURCES fuzz/audio_frame_fuzzer.cpp DEPS vesk_protocol_out)
