# model_plan: preflight and pull of the models of a plan; its relay flow joins the agent library.
vesk_library(NAME model_plan SOURCES src/model_plan/model_plan.cpp
  DEPS vesk_zivodov vesk_protocol ${VESK_FMT})
vesk_test(NAME model_plan_test SOURCES tests/model_plan/model_plan_test.cpp
  DEPS vesk_model_plan LABELS sanitize TIMEOUT 120)
if(TARGET vesk_agent)
  target_sources(vesk_agent PRIVATE src/agent/flows/model_plan.cpp)
  target_link_libraries(vesk_agent PUBLIC vesk_model_plan)
  vesk_test(NAME agent_model_plan_test SOURCES tests/agent/model_plan_test.cpp
    DEPS vesk_agent vesk_test_relay LABELS sanitize TIMEOUT 120)
endif()
