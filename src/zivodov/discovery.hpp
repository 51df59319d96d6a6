// Model discovery for the page: the engine's installed and capability models.
//
// Asks the engine afresh at every call; never fails (an engine that cannot be asked gives empty
// lists).
#pragma once

#include <string>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/json_write.hpp"
#include "zivodov/engine.hpp"

namespace zivodov {

struct ModelDiscovery {
  std::vector<std::string> installed_models;
  std::vector<std::string> capability_models;
};

inline void write_json(runtime::json::Writer& w, const ModelDiscovery& d) {
  w.begin_object();
  w.member("installedModels", d.installed_models);
  w.member("capabilityModels", d.capability_models);
  w.end_object();
}

runtime::Task<runtime::Result<ModelDiscovery>> discover_models(const Engine& engine);

}  // namespace zivodov
