# Linux preparation before the window exists. No GTK, so it is built and tested everywhere,
# sanitizer builds included.
vesk_library(NAME linux_startup SOURCES src/linux_startup.cpp)
vesk_test(NAME linux_startup_test SOURCES tests/linux_startup_test.cpp DEPS vesk_linux_startup
          LABELS sanitize)
