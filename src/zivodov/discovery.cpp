#include "zivodov/discovery.hpp"

namespace zivodov {

runtime::Task<runtime::Result<ModelDiscovery>> discover_models() {
  co_return runtime::fail(std::string(kDiscoveryNotAvailable));
}

}  // namespace zivodov
