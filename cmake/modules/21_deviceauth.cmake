# deviceauth: the account session file, token renewal and the device sign-in.
vesk_library(NAME deviceauth SOURCES src/deviceauth.cpp DEPS vesk_runtime_base vesk_private_files vesk_http vesk_json ${VESK_FMT})
vesk_test(NAME deviceauth_test SOURCES tests/deviceauth_test.cpp DEPS vesk_deviceauth vesk_test_https LABELS sanitize)
