# The program: app/main.cpp calls node::run and nothing else.
vesk_library(NAME node SOURCES src/node_run.cpp DEPS vesk_runtime_base)
add_executable(vesk-run-node app/main.cpp)
target_link_libraries(vesk-run-node PRIVATE vesk_node)
