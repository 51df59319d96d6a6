# Image, music and video generation: the engine side (command lines, progress lines, input images)
# and the relay flow that forwards progress and delivers the output.
vesk_library(NAME zivodov_generation
  SOURCES src/zivodov/progress.cpp src/zivodov/generation.cpp
  DEPS vesk_zivodov vesk_process vesk_http vesk_protocol ${VESK_FMT})
vesk_test(NAME generation_test
  SOURCES tests/zivodov/progress_test.cpp tests/zivodov/generation_test.cpp
  DEPS vesk_zivodov_generation vesk_test_https LABELS sanitize TIMEOUT 300)
if(TARGET vesk_agent)
  target_sources(vesk_agent PRIVATE src/agent/flows/generation.cpp)
  target_link_libraries(vesk_agent PUBLIC vesk_zivodov_generation)
  vesk_test(NAME agent_generation_test SOURCES tests/agent/generation_test.cpp
    DEPS vesk_agent vesk_test_relay vesk_test_https LABELS sanitize TIMEOUT 300)
endif()
if(VESK_BUILD_BENCH AND TARGET vesk_agent AND TARGET vesk_test_ca)
  # Output upload against `curl -T`, with the node's peak memory (bench/upload_sink.py is the peer).
  add_executable(generation_upload_bench bench/generation_upload_bench.cpp)
  target_include_directories(generation_upload_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(generation_upload_bench PRIVATE VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(generation_upload_bench PRIVATE vesk_agent vesk_test_ca)
endif()
