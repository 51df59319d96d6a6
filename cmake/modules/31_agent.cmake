# agent: the relay agent (connection loop, writer, availability, dispatch) and its adapter to the
# node task (agent::run_node_agent, for node::NodeServices::agent).
set(VESK_RELAY_HOST "vesk.run" CACHE STRING "Host name of the relay service, named when the relay rejects the node")
if(TARGET vesk_work_gate)
  vesk_library(NAME agent
    SOURCES src/agent/session.cpp src/agent/availability.cpp src/agent/inventory.cpp
            src/agent/dispatch.cpp src/agent/agent.cpp src/agent/text_flows.cpp src/agent/node_agent.cpp
    DEPS vesk_websocket vesk_protocol vesk_deviceauth vesk_node_core vesk_work_gate vesk_zivodov vesk_hardware vesk_plugins
         vesk_asr_stream ${VESK_FMT})
  target_compile_definitions(vesk_agent PUBLIC VESK_RELAY_HOST="${VESK_RELAY_HOST}")
endif()
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  vesk_test(NAME agent_test SOURCES tests/agent/agent_test.cpp tests/agent/node_agent_test.cpp
    DEPS vesk_agent vesk_test_relay LABELS sanitize TIMEOUT 120)
  vesk_test(NAME agent_text_flows_test SOURCES tests/agent/text_flows_test.cpp
    DEPS vesk_agent vesk_test_relay vesk_test_https LABELS sanitize TIMEOUT 120)
endif()
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  # Frames per second through the outbound queue and writer, next to a plain Beast client.
  vesk_bench(NAME relay_writer_bench SOURCES bench/relay_writer_bench.cpp DEPS vesk_agent vesk_test_relay)
  # Inbound binary frames per second through the read loop, next to a plain Beast reader.
  vesk_bench(NAME relay_reader_bench SOURCES bench/relay_reader_bench.cpp DEPS vesk_agent)
endif()
