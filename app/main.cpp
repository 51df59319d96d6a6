/*
 * Passes the command line unchanged to node::run.
 */
#include "node/node.hpp"

// Whenever node::run returns, the exit status is 0.
int main(int argc, char** argv) { node::run(argc, argv); }
