# Test support every test program links (see vesk_test): a temporary folder, scoped environment
# variables and "eventually" waits.
if(VESK_BUILD_TESTS)
  vesk_library(NAME test_support SOURCES tests/support/temp_folder.cpp tests/support/scoped_env.cpp
    DEPS GTest::gtest)
  target_include_directories(vesk_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  vesk_test(NAME test_support_test SOURCES tests/support/support_test.cpp LABELS sanitize)
endif()
