# runtime/http: the HTTP(S) client on libcurl.
vesk_library(NAME http SOURCES src/runtime/http.cpp DEPS vesk_runtime_base CURL::libcurl ${VESK_FMT})

if(VESK_BUILD_TESTS)
  # Test support: certificate authorities made at test time, and the loopback HTTP(S) fake.
  vesk_library(NAME test_ca SOURCES tests/support/test_ca.cpp DEPS OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(vesk_test_ca PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  vesk_library(NAME test_https SOURCES tests/support/https_fake.cpp DEPS vesk_test_ca vesk_runtime_base Boost::headers OpenSSL::SSL Threads::Threads)
endif()
vesk_test(NAME http_test SOURCES tests/runtime/http_test.cpp DEPS vesk_http vesk_test_https LABELS sanitize)
