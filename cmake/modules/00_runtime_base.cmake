# runtime/base: the error type, the async run time and its primitives (clock, watched value,
# queues, semaphore, one-shot, select, joinable tasks) that every module uses.
vesk_library(NAME runtime_base
  SOURCES src/runtime/error.cpp src/runtime/async.cpp src/runtime/wait_list.cpp src/runtime/clock.cpp src/runtime/sync.cpp
          src/runtime/cancel.cpp src/runtime/task_group.cpp
  DEPS ${VESK_FMT} Threads::Threads Boost::headers)
target_compile_definitions(vesk_runtime_base PUBLIC BOOST_ASIO_NO_DEPRECATED)
vesk_test(NAME runtime_base_test
  SOURCES tests/runtime/error_test.cpp tests/runtime/async_test.cpp tests/runtime/clock_test.cpp
          tests/runtime/watch_test.cpp tests/runtime/queue_test.cpp tests/runtime/sync_test.cpp
          tests/runtime/select_test.cpp
  DEPS vesk_runtime_base LABELS sanitize)
