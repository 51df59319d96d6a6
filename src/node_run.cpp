#include <cstdio>
#include <cstdlib>

#include "node.hpp"

namespace node {

// Stand-in until the desktop shell lands: the program has nothing to show yet.
void run(int, char**) {
  std::fputs("vesk.run node: the desktop shell is not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace node
