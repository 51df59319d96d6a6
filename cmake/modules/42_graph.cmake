# graph: bundle download and asset cache, the graph worker run, artifacts and their upload, the
# worker probe; and the agent's graph job flow that runs it.
vesk_library(NAME graph
  SOURCES src/graph/bundle.cpp src/graph/artifacts.cpp src/graph/run.cpp src/graph/probe.cpp
  DEPS vesk_zivodov vesk_process vesk_workdir vesk_http vesk_protocol OpenSSL::Crypto ${VESK_FMT})
vesk_test(NAME graph_test
  SOURCES tests/graph/bundle_test.cpp tests/graph/artifacts_test.cpp tests/graph/upload_test.cpp
          tests/graph/run_test.cpp tests/graph/probe_test.cpp
  DEPS vesk_graph vesk_test_https LABELS sanitize TIMEOUT 300)
if(TARGET vesk_agent)
  target_sources(vesk_agent PRIVATE src/agent/flows/graph.cpp)
  target_link_libraries(vesk_agent PUBLIC vesk_graph)
  if(VESK_BUILD_TESTS)
    vesk_test(NAME agent_graph_test SOURCES tests/agent/graph_flow_test.cpp
      DEPS vesk_agent vesk_test_relay vesk_test_https LABELS sanitize TIMEOUT 180)
  endif()
endif()
if(VESK_BUILD_BENCH AND TARGET vesk_test_https)
  # File identity, a verified download and a multipart upload beside openssl and curl.
  add_executable(graph_transfer_bench bench/graph_transfer_bench.cpp)
  target_include_directories(graph_transfer_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(graph_transfer_bench PRIVATE VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(graph_transfer_bench PRIVATE vesk_graph vesk_test_ca)
endif()
