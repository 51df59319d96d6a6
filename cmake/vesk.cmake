# fmt as a compiled library, except in the fuzzing build (libc++), where the header-only form avoids
# mixing two standard libraries.
if(VESK_BUILD_FUZZ)
  set(VESK_FMT fmt::fmt-header-only)
else()
  set(VESK_FMT fmt::fmt)
endif()

# Helpers shared by the modules' CMakeLists.txt files (src/*/, tests/*/, fuzz/, bench/).

# vesk_library(NAME <name> SOURCES <files...> [DEPS <targets...>])
# A static library vesk_<name>; everything under src/ is on the include path.
function(vesk_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(vesk_${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(vesk_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vesk_${ARG_NAME} PUBLIC ${ARG_DEPS})
  target_compile_definitions(vesk_${ARG_NAME} PUBLIC
    VESK_APP_IDENTIFIER="${VESK_APP_IDENTIFIER}"
    VESK_ACCOUNT_BASE_URL="${VESK_ACCOUNT_BASE_URL}"
    VESK_ACCOUNT_DOMAIN="${VESK_ACCOUNT_DOMAIN}")
endfunction()

# vesk_test(NAME <name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# One GoogleTest executable <name>, linked with the test support (tests/support: temporary folder,
# scoped environment, eventually-waits); its cases are registered with CTest one by one.
# The label "sanitize" marks tests that the address and thread sanitizer builds run too.
function(vesk_test)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} vesk_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VESK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Every test runs in the top of the build tree, wherever it is declared.
  gtest_discover_tests(${ARG_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_NAME} TIMEOUT ${ARG_TIMEOUT})
  # A list in PROPERTIES goes through several unquoted expansions on its way into the generated
  # test file, so a second label would turn into a property name there. The labels are set instead
  # by a file CTest reads after the discovered cases (their names are in <name>_TESTS).
  set(labels ${ARG_NAME} ${ARG_LABELS})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${ARG_NAME}_TESTS)\n"
    "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS [==[${labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  if("sanitize" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VESK_SANITIZE_TESTS ${ARG_NAME})
  endif()
endfunction()

# vesk_fuzzer(NAME <name> SOURCES <files...> [DEPS <targets...>])
# A libFuzzer target, built only with -DVESK_BUILD_FUZZ=ON and clang.
function(vesk_fuzzer)
  if(NOT VESK_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  # The libraries under test carry the coverage instrumentation too (-fsanitize=fuzzer-no-link,
  # set for the whole fuzzing build in CMakeLists.txt); this file also gets the fuzzer's main.
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  # The fuzzing engine itself is built against libstdc++; the targets use libc++.
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer -l:libstdc++.so.6)
  set_property(GLOBAL APPEND PROPERTY VESK_FUZZERS ${ARG_NAME})
endfunction()

# vesk_bench(NAME <name> SOURCES <files...> [DEPS <targets...>])
function(vesk_bench)
  if(NOT VESK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# The lists of fuzzers (fuzzers.txt) and of the test programs labelled "sanitize"
# (sanitize_tests.txt), one a line, read by scripts/test.sh to build only what a stage runs.
function(vesk_write_target_list property file)
  get_property(targets GLOBAL PROPERTY ${property})
  set(lines "")
  foreach(t IN LISTS targets)
    string(APPEND lines "${t}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/${file} "${lines}")
endfunction()

function(vesk_write_fuzzer_list)
  vesk_write_target_list(VESK_FUZZERS fuzzers.txt)
  vesk_write_target_list(VESK_SANITIZE_TESTS sanitize_tests.txt)
endfunction()
