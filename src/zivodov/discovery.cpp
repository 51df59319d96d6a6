#include "zivodov/discovery.hpp"

#include "zivodov/inventory.hpp"

namespace zivodov {

runtime::Task<runtime::Result<ModelDiscovery>> discover_models(const Engine& engine) {
  ModelDiscovery d;
  d.installed_models = co_await installed_models(engine);
  d.capability_models = co_await list_models(engine);
  co_return d;
}

}  // namespace zivodov
