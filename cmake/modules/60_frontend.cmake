# The web page shown in the window. It is built with the machine's Node.js and npm in a copy
# inside the build folder (node_modules included), so build folders never share state; the
# shell module compiles ${VESK_FRONTEND_DIST} into the program's asset table.
if(VESK_BUILD_SHELL)
  # scripts/setup.sh puts a Node.js into build-tools/node when the one on PATH is too old for the
  # page's tools; it comes first. Looked up on every configure, so a later set-up is seen.
  set(node_tools ${CMAKE_SOURCE_DIR}/build-tools/node/bin)
  find_program(VESK_NPM npm HINTS ${node_tools} NO_CACHE)
  find_program(VESK_NODE node HINTS ${node_tools} NO_CACHE)
  if(NOT VESK_NPM OR NOT VESK_NODE)
    message(FATAL_ERROR "The web page needs Node.js and npm: run scripts/setup.sh (or configure with -DVESK_BUILD_SHELL=OFF)")
  endif()
  execute_process(COMMAND ${VESK_NODE} --version OUTPUT_VARIABLE node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_result)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(node_result OR NOT node_version MATCHES "^[0-9]+\\.[0-9]+" OR node_version VERSION_LESS 20.19
     OR (node_version VERSION_GREATER_EQUAL 21 AND node_version VERSION_LESS 22.12))
    message(FATAL_ERROR "The web page's tools need Node.js ^20.19 or >=22.12, and ${VESK_NODE} is "
      "'${node_version}': run scripts/setup.sh, which installs one into build-tools/node")
  endif()
  message(STATUS "frontend: Node.js ${node_version} (${VESK_NODE})")
  # npm runs the packages' install scripts with the node found on PATH: make it this one.
  get_filename_component(node_dir ${VESK_NODE} DIRECTORY)
  set(npm_env ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${node_dir})

  set(frontend_src ${CMAKE_SOURCE_DIR}/frontend)
  set(frontend_work ${CMAKE_BINARY_DIR}/frontend-work)
  set(VESK_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)

  # The page's defaults must match the program's: take the same build settings when they exist.
  set(frontend_env VESK_ACCOUNT_DOMAIN=${VESK_ACCOUNT_DOMAIN})
  if(DEFINED VESK_RELAY_URL)
    list(APPEND frontend_env VESK_DEFAULT_RELAY_URL=${VESK_RELAY_URL})
  endif()
  if(DEFINED VESK_ZUNDRA_URL)
    list(APPEND frontend_env VESK_DEFAULT_ZUNDRA_URL=${VESK_ZUNDRA_URL})
  endif()

  # npm ci only when the manifest or the lockfile changed.
  add_custom_command(
    OUTPUT ${frontend_work}/npm-ci.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${frontend_work}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${frontend_src}/package.json ${frontend_src}/package-lock.json
            ${frontend_work}/
    COMMAND ${npm_env} ${VESK_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${frontend_work}/npm-ci.stamp
    DEPENDS ${frontend_src}/package.json ${frontend_src}/package-lock.json
    WORKING_DIRECTORY ${frontend_work}
    COMMENT "npm ci for the web page"
    VERBATIM)

  file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
       ${frontend_src}/src/* ${frontend_src}/public/* ${frontend_src}/tests/*)
  set(frontend_top_files index.html vite.config.ts tsconfig.json)
  list(TRANSFORM frontend_top_files PREPEND ${frontend_src}/ OUTPUT_VARIABLE frontend_top_paths)

  # Type check, then bundle. The sources are copied afresh so that a deleted file leaves no trace.
  add_custom_command(
    OUTPUT ${frontend_work}/build.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${frontend_work}/src ${frontend_work}/public ${frontend_work}/tests
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${frontend_src}/src ${frontend_work}/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${frontend_src}/public ${frontend_work}/public
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${frontend_src}/tests ${frontend_work}/tests
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${frontend_top_paths} ${frontend_work}/
    COMMAND ${VESK_NODE} node_modules/typescript/bin/tsc --noEmit -p .
    COMMAND ${CMAKE_COMMAND} -E env ${frontend_env} VESK_FRONTEND_OUT_DIR=${VESK_FRONTEND_DIST}
            ${VESK_NODE} node_modules/vite/bin/vite.js build --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${frontend_work}/build.stamp
    DEPENDS ${frontend_work}/npm-ci.stamp ${frontend_sources} ${frontend_top_paths}
    BYPRODUCTS ${VESK_FRONTEND_DIST}/index.html
    WORKING_DIRECTORY ${frontend_work}
    COMMENT "Building the web page into ${VESK_FRONTEND_DIST}"
    VERBATIM)

  add_custom_target(vesk_frontend ALL DEPENDS ${frontend_work}/build.stamp)

  if(VESK_BUILD_TESTS)
    add_test(NAME frontend_unit
             COMMAND ${VESK_NODE} node_modules/vitest/vitest.mjs run
             WORKING_DIRECTORY ${frontend_work})
    # The built page in Debian's Chromium, against a mock of the shell's bridge.
    # The files by name: Node.js 22 takes a folder given to --test for a module to run.
    file(GLOB browser_tests RELATIVE ${frontend_src} CONFIGURE_DEPENDS ${frontend_src}/tests/browser/*.test.mjs)
    add_test(NAME frontend_browser
             COMMAND ${VESK_NODE} --test ${browser_tests}
             WORKING_DIRECTORY ${frontend_work})
    set_tests_properties(frontend_unit frontend_browser PROPERTIES LABELS frontend TIMEOUT 300)
    set_tests_properties(frontend_browser PROPERTIES ENVIRONMENT VESK_FRONTEND_DIST=${VESK_FRONTEND_DIST})

    # The page in the real program's window, by the shell's window test script. The program and
    # the script's helpers are declared by later module files, so this is registered at the end.
    function(vesk_frontend_window_test)
      if(TARGET vesk-run-node AND TARGET vesk-run-node-e2e AND TARGET x11_window)
        add_test(NAME frontend_window_page
                 COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/window_e2e.sh page
                         $<TARGET_FILE:vesk-run-node> $<TARGET_FILE:vesk-run-node-e2e>
                         $<TARGET_FILE:x11_window> ${CMAKE_BINARY_DIR})
        set_tests_properties(frontend_window_page PROPERTIES
          LABELS "frontend;shell_window" TIMEOUT 300 RESOURCE_LOCK vesk_window_user)
      else()
        message(STATUS "frontend: no program window to test the page in")
      endif()
    endfunction()
    cmake_language(DEFER CALL vesk_frontend_window_test)
  endif()
endif()
