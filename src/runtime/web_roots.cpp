#include "runtime/web_roots.hpp"

namespace runtime {

namespace {
// Generated at configure time from the Mozilla root set shipped with the build machine's
// ca-certificates package.
constexpr char kRoots[] =
#include "runtime/web_roots_data.inc"
    ;
}  // namespace

std::string_view web_roots_pem() { return {kRoots, sizeof(kRoots) - 1}; }

}  // namespace runtime
