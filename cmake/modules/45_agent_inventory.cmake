# The agent's inventory and ping task against the fake relay, engine and probe programs.
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  vesk_test(NAME agent_inventory_test SOURCES tests/agent/inventory_test.cpp
    DEPS vesk_agent vesk_test_relay LABELS sanitize TIMEOUT 120)
endif()
if(TARGET vesk_agent AND TARGET vesk_test_relay AND VESK_BUILD_BENCH)
  # One telemetry sample, one inventory collection, and (--idle-seconds=N) the idle agent's CPU.
  vesk_bench(NAME inventory_bench SOURCES bench/inventory_bench.cpp DEPS vesk_agent vesk_test_relay)
  target_compile_definitions(inventory_bench PRIVATE VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
