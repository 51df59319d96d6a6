// The built-in set of public root certificates (the common web trust roots), compiled into the
// program so that TLS peers are verified the same way on every machine, whatever its own store.
#pragma once

#include <string_view>

namespace runtime {

// The roots as concatenated PEM text.
std::string_view web_roots_pem();

}  // namespace runtime
