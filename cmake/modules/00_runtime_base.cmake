# runtime/base: the error type and the async run time that every module uses.
vesk_library(NAME runtime_base SOURCES src/runtime/error.cpp src/runtime/async.cpp DEPS ${VESK_FMT} Threads::Threads Boost::headers)
target_compile_definitions(vesk_runtime_base PUBLIC BOOST_ASIO_NO_DEPRECATED)
vesk_test(NAME runtime_base_test SOURCES tests/runtime/error_test.cpp tests/runtime/async_test.cpp DEPS vesk_runtime_base LABELS sanitize)
