# fmt as a compiled library, except in the fuzzing build (libc++), where the header-only form avoids
# mixing two standard libraries.
if(VESK_BUILD_FUZZ)
  set(VESK_FMT fmt::fmt-header-only)
else()
  set(VESK_FMT fmt::fmt)
endif()

# Helpers shared by the module files in cmake/modules/.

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
# One GoogleTest executable <name>; its cases are registered with CTest one by one.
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
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VESK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_NAME};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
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

# The list of fuzzers, read by scripts/test.sh.
function(vesk_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY VESK_FUZZERS)
  set(paths "")
  foreach(f IN LISTS fuzzers)
    string(APPEND paths "${f}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${paths}")
endfunction()
