# The program: app/main.cpp calls node::run and nothing else. It needs the desktop shell.
if(VESK_BUILD_SHELL)
  option(VESK_DEV_SERVER "Development build: the window loads the page from http://localhost:1420" OFF)
  vesk_library(NAME node SOURCES src/node_run.cpp
    DEPS vesk_node_core vesk_agent vesk_shell vesk_linux_startup vesk_runtime_base)
  if(VESK_DEV_SERVER)
    target_compile_definitions(vesk_node PRIVATE VESK_SHELL_DEV_URL="http://localhost:1420")
  endif()
  add_executable(vesk-run-node app/main.cpp)
  target_link_libraries(vesk-run-node PRIVATE vesk_node vesk_program_assets)

  if(VESK_BUILD_TESTS)
    # The start-up routines against a recording shell.
    vesk_test(NAME node_run_test SOURCES tests/node_run_test.cpp DEPS vesk_node vesk_program_assets)

    # The real window under Xvfb inside dbus-run-session, as an unprivileged user. The same
    # program with a page that drives every bridge call, and a small X11 helper.
    add_executable(vesk-run-node-e2e app/main.cpp)
    target_link_libraries(vesk-run-node-e2e PRIVATE vesk_node vesk_e2e_assets)
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
    add_executable(x11_window tests/shell/x11_window.c)
    target_link_libraries(x11_window PRIVATE PkgConfig::X11)
    foreach(scenario bridge background running root)
      add_test(NAME shell_window_${scenario}
               COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/window_e2e.sh ${scenario}
                       $<TARGET_FILE:vesk-run-node> $<TARGET_FILE:vesk-run-node-e2e>
                       $<TARGET_FILE:x11_window> ${CMAKE_BINARY_DIR})
      # One test user for all of them, and the running-copy check sees every copy of that user.
      set_tests_properties(shell_window_${scenario} PROPERTIES
        LABELS shell_window TIMEOUT 300 RESOURCE_LOCK vesk_window_user)
    endforeach()
  endif()
endif()
