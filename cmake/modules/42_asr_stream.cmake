# asr_stream: live transcription sessions (registry, frame reception) and their runner around the
# streaming engine process.
vesk_library(NAME asr_stream
  SOURCES src/asr_stream/live_sessions.cpp src/asr_stream/runner.cpp
  DEPS vesk_zivodov vesk_process vesk_protocol vesk_work_gate ${VESK_FMT})
vesk_test(NAME asr_stream_test
  SOURCES tests/asr_stream/live_sessions_test.cpp tests/asr_stream/runner_test.cpp
  DEPS vesk_asr_stream LABELS sanitize TIMEOUT 120)
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  # A whole live session through the relay agent and the fake relay.
  vesk_test(NAME asr_stream_e2e_test SOURCES tests/asr_stream/live_e2e_test.cpp
    DEPS vesk_agent vesk_test_relay LABELS sanitize TIMEOUT 120)
endif()
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  # Live audio from the relay socket to the engine's input, next to a plain Beast reader.
  vesk_bench(NAME live_ingest_bench SOURCES bench/live_ingest_bench.cpp DEPS vesk_agent vesk_test_relay)
endif()
