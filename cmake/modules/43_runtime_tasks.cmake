# Cancel tokens and task groups (in vesk_runtime_base), and the cancels that the HTTP client and
# child processes honour.
vesk_test(NAME runtime_tasks_test SOURCES tests/runtime/tasks_test.cpp
  DEPS vesk_http vesk_process vesk_test_https LABELS sanitize)
