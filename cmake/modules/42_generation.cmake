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
