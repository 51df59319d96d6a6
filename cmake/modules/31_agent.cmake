# agent: the relay agent (connection loop, writer, availability, dispatch). It builds once the
# work gate it shares with the node exists.
set(VESK_RELAY_HOST "vesk.run" CACHE STRING "Host name of the relay service, named when the relay rejects the node")
if(EXISTS "${CMAKE_SOURCE_DIR}/src/work_gate.hpp" OR DEFINED VESK_LOCAL_WORK_GATE_SHIM)
  vesk_library(NAME agent
    SOURCES src/agent/session.cpp src/agent/availability.cpp src/agent/inventory.cpp
            src/agent/dispatch.cpp src/agent/agent.cpp
    DEPS vesk_websocket vesk_protocol vesk_deviceauth vesk_node_core $<TARGET_NAME_IF_EXISTS:vesk_work_gate> ${VESK_FMT})
  target_compile_definitions(vesk_agent PUBLIC VESK_RELAY_HOST="${VESK_RELAY_HOST}")
endif()
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  vesk_test(NAME agent_test SOURCES tests/agent/agent_test.cpp
    DEPS vesk_agent vesk_test_relay LABELS sanitize TIMEOUT 120)
endif()
