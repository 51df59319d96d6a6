# Rules of the code that a compiler does not check: no co_await inside an if, while, for or
# switch condition (g++ 12 miscompiles them; see src/runtime/async.hpp).
if(VESK_BUILD_TESTS)
  find_program(VESK_PYTHON3 python3 REQUIRED)
  add_test(NAME rules_co_await_conditions
           COMMAND ${VESK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/rules/co_await_conditions.py ${CMAKE_SOURCE_DIR}/src)
  set_tests_properties(rules_co_await_conditions PROPERTIES LABELS rules TIMEOUT 60)
endif()
