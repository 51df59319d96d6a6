# The agent's inventory and ping task against the fake relay, engine and probe programs.
if(TARGET vesk_agent AND VESK_BUILD_TESTS)
  vesk_test(NAME agent_inventory_test SOURCES tests/agent/inventory_test.cpp
    DEPS vesk_agent vesk_test_relay LABELS sanitize TIMEOUT 120)
endif()
