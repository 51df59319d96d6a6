#include "zundra.hpp"

#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "node_lifecycle.hpp"

namespace zundra {

namespace {

runtime::Task<runtime::Result<nlohmann::json>> not_available() {
  co_return runtime::fail(std::string(kNotAvailable));
}

}  // namespace

runtime::Result<void> refresh_credential_inventory(const node::App& app) {
  auto path = config::credentials_path(app);
  if (!path) return runtime::fail(path.error().message());
  // Without Zundra support nothing creates the file, so a missing one has nothing to keep in step;
  // a file that is there cannot be updated by this build, and saying so beats a silent success.
  std::error_code ec;
  const bool present = std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found;
  if (ec && ec != std::errc::no_such_file_or_directory) return runtime::fail(ec.message());
  if (present && !ec) return runtime::fail(std::string(kNotAvailable));
  return {};
}

runtime::Task<runtime::Result<nlohmann::json>> zundra_projects(node::App, std::string) {
  return not_available();
}
runtime::Task<runtime::Result<nlohmann::json>> zundra_pairings(node::App, std::string) {
  return not_available();
}
runtime::Task<runtime::Result<nlohmann::json>> pair_zundra_project(node::App, std::string,
                                                                   std::string, std::string,
                                                                   std::string, nlohmann::json) {
  return not_available();
}
runtime::Task<runtime::Result<nlohmann::json>> set_zundra_pairing_status(node::App, std::string,
                                                                         std::string) {
  return not_available();
}
runtime::Task<runtime::Result<void>> unpair_zundra_project(node::App, std::string) {
  co_return runtime::fail(std::string(kNotAvailable));
}
runtime::Task<runtime::Result<nlohmann::json>> refresh_zundra_activity(node::App, std::string) {
  return not_available();
}

}  // namespace zundra
