// The program's start and the node's lifecycle.
#pragma once

namespace node {

// The whole program's start; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace node
