# runtime/web_roots: the built-in public trust roots, compiled in from the build machine's Mozilla
# root set (package ca-certificates), so that production never reads the system's own store.
set(VESK_WEB_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH "Folder of the PEM roots compiled into the program")
file(GLOB _vesk_root_files CONFIGURE_DEPENDS "${VESK_WEB_ROOTS_DIR}/*.crt")
if(NOT _vesk_root_files)
  message(FATAL_ERROR "no root certificates under ${VESK_WEB_ROOTS_DIR} (install ca-certificates)")
endif()
list(SORT _vesk_root_files)
set(_vesk_roots_pem "")
foreach(_f IN LISTS _vesk_root_files)
  file(READ "${_f}" _pem)
  string(APPEND _vesk_roots_pem "${_pem}\n")
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/runtime/web_roots_data.inc"
     CONTENT "R\"VESKPEM(@_vesk_roots_pem@)VESKPEM\"\n" @ONLY)
vesk_library(NAME web_roots SOURCES src/runtime/web_roots.cpp)

# runtime/websocket: the WebSocket client (Beast lives in websocket.cpp only).
vesk_library(NAME websocket SOURCES src/runtime/websocket.cpp src/runtime/tcp_progress.cpp
  DEPS vesk_runtime_base vesk_web_roots Boost::url OpenSSL::SSL OpenSSL::Crypto ${VESK_FMT})

if(VESK_BUILD_TESTS)
  # The fake relay: a loopback WebSocket server (ws, and wss with a test CA).
  vesk_library(NAME test_relay SOURCES tests/support/relay_fake.cpp
    DEPS vesk_runtime_base vesk_test_ca Boost::headers OpenSSL::SSL Threads::Threads)
  target_include_directories(vesk_test_relay PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  vesk_test(NAME websocket_test SOURCES tests/runtime/websocket_test.cpp
    DEPS vesk_websocket vesk_test_relay LABELS sanitize)
endif()
