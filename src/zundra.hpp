// The Zundra companion-service client: pairings, the credential file and the service calls behind
// six page commands.
//
// This build has no companion-service support: every call answers "Zundra is not available in this
// build", and the credential inventory refresh succeeds only while there is no credential file to
// keep in step.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace node {
struct App;
}

namespace zundra {

inline constexpr std::string_view kNotAvailable = "Zundra is not available in this build";

// Copies the saved device name and installed models into the credential file.
runtime::Result<void> refresh_credential_inventory(const node::App& app);

// Bodies of the page commands of the same names; each answers the JSON value of its reply.
runtime::Task<runtime::Result<nlohmann::json>> zundra_projects(node::App app, std::string base_url);
runtime::Task<runtime::Result<nlohmann::json>> zundra_pairings(node::App app, std::string base_url);
runtime::Task<runtime::Result<nlohmann::json>> pair_zundra_project(
    node::App app, std::string base_url, std::string project_id, std::string project_title,
    std::string device_name, nlohmann::json capabilities);
runtime::Task<runtime::Result<nlohmann::json>> set_zundra_pairing_status(node::App app,
                                                                         std::string pairing_id,
                                                                         std::string status);
runtime::Task<runtime::Result<void>> unpair_zundra_project(node::App app, std::string pairing_id);
runtime::Task<runtime::Result<nlohmann::json>> refresh_zundra_activity(node::App app,
                                                                       std::string base_url);

}  // namespace zundra
