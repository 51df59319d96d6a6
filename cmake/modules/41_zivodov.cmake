# The engine bridge: locating and running the engine, text jobs, transcription input.
vesk_library(NAME zivodov
  SOURCES src/zivodov/engine.cpp src/zivodov/asr_input.cpp src/zivodov/text_jobs.cpp
  DEPS vesk_process vesk_workdir vesk_http vesk_protocol ${VESK_FMT})
vesk_test(NAME zivodov_test
  SOURCES tests/zivodov/engine_test.cpp tests/zivodov/asr_input_test.cpp tests/zivodov/text_jobs_test.cpp
          tests/zivodov/jobs_test.cpp
  DEPS vesk_zivodov vesk_test_https LABELS sanitize TIMEOUT 300)
if(VESK_BUILD_BENCH AND TARGET vesk_test_https)
  add_executable(asr_download_bench bench/asr_download_bench.cpp)
  target_include_directories(asr_download_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(asr_download_bench PRIVATE vesk_zivodov vesk_test_https)
endif()
