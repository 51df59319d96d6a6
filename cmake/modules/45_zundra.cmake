# zundra: the companion-service client, the executor credential file, the project pairing commands
# and the executor installation. zundra_supervisor: the loop that runs the executor in cycles.
# Both take the node's application handle (node_core) and node_core calls them back: the two
# static libraries and node_core link each other, which CMake resolves for static libraries.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
vesk_library(NAME zundra
  SOURCES src/zundra/url.cpp src/zundra/client.cpp src/zundra/credentials.cpp src/zundra/pairing.cpp
          src/zundra/install.cpp
  DEPS vesk_runtime_base vesk_json vesk_http vesk_config vesk_deviceauth vesk_node_core
       Boost::url PkgConfig::IDN2 OpenSSL::Crypto ${VESK_FMT})
vesk_library(NAME zundra_supervisor
  SOURCES src/zundra_supervisor/zundra_supervisor.cpp src/zundra_supervisor/cycle.cpp
  DEPS vesk_zundra vesk_work_gate vesk_node_core vesk_process vesk_zivodov ${VESK_FMT})
if(VESK_BUILD_TESTS)
  vesk_test(NAME zundra_test
    SOURCES tests/zundra/url_test.cpp tests/zundra/client_test.cpp tests/zundra/credentials_test.cpp
            tests/zundra/pairing_test.cpp tests/zundra/commands_test.cpp tests/zundra/install_test.cpp tests/zundra/zundra_fake.cpp
    DEPS vesk_zundra vesk_test_https LABELS sanitize)
endif()
if(VESK_BUILD_TESTS)
  vesk_test(NAME zundra_supervisor_test
    SOURCES tests/zundra_supervisor/cycle_test.cpp tests/zundra_supervisor/supervisor_test.cpp
            tests/zundra/zundra_fake.cpp
    DEPS vesk_zundra_supervisor vesk_test_https LABELS sanitize)
endif()
