#include "zivodov/discovery.hpp"

#include "zivodov/inventory.hpp"

namespace zivodov {

runtime::Task<runtime::Result<ModelDiscovery>> discover_models() {
  ModelDiscovery d;
  d.installed_models = co_await installed_models();
  d.capability_models = co_await list_models();
  co_return d;
}

}  // namespace zivodov
