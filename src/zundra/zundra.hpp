// The Zundra companion-service client: the service calls, the executor credential file and the
// project pairing commands behind six page commands.
//
// Every request goes through `node_request`: the base URL is reduced to a bare origin, the
// account's access token is taken fresh for each call and sent as a bearer token, and every
// failure becomes one error text. Redirects are followed up to 10 in a row (never from https to
// http); the token is sent on only while they stay on the same host and port.
//
// The credential file ("zundra-executor-credentials.json" in the configuration folder) is the
// only store of the pairings. Every read-change-write of it in this process holds one lock, so
// two overlapping changes cannot undo each other; each write replaces the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/services.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace zundra {

// ---- service client ------------------------------------------------------------------------------

// The bare origin of `text` ("https://host[:port]", "http" only for a loopback host), or one of
// "Zundra URL is invalid", "Zundra URL must not contain credentials", "Zundra URL must be an origin
// without a path, query, or fragment", "Zundra URL must use HTTPS (HTTP is allowed only for
// localhost)".
runtime::Result<std::string> normalize_base_url(std::string_view text);

// The error text of a reply outside 2xx: "Zundra request failed ({status}): {message}", the
// message being the body's JSON "error" string when it is one and not empty, else the first 240
// characters of the body (decoded lossily).
std::string request_failure_text(long status, std::string_view body);

// One request to the service at `base_url` + `path`, with the account's fresh token. Returns a
// 2xx response (its body in memory, not looked at) or an error text.
runtime::Task<runtime::Result<runtime::http::Response>> node_request(core::Services app, std::string base_url,
                                                                     std::string method, std::string path,
                                                                     std::optional<nlohmann::json> body);

// GET "/api/node/activity?[updated_since={cursor}&]limit=50"; the reply's JSON value.
runtime::Task<runtime::Result<nlohmann::json>> fetch_activity(core::Services app, std::string base_url,
                                                              std::optional<std::uint64_t> cursor);
// The same; cancelling the token ends the request in progress.
runtime::Task<runtime::Result<nlohmann::json>> fetch_activity(core::Services app, std::string base_url,
                                                              std::optional<std::uint64_t> cursor,
                                                              runtime::CancelToken cancel);

// GET "/api/node/projects"; the reply's JSON value.
runtime::Task<runtime::Result<nlohmann::json>> list_projects(core::Services app, std::string base_url);

// The same with the 2xx body handed to `sink` piece by piece as it arrives, instead of kept in
// memory (bodies of other answers are still read whole for the error text). `sink` runs on the
// transfer's thread; returning false aborts the transfer (the caller knows why).
using BodySink = std::function<bool(std::string_view chunk)>;
runtime::Task<runtime::Result<runtime::http::Response>> node_request_streamed(core::Services app, std::string base_url,
                                                                              std::string method, std::string path,
                                                                              BodySink sink);

// A whole reply body as one JSON value, or "error decoding response body".
runtime::Result<nlohmann::json> decode_body(std::string_view body);

// ---- credential file ---------------------------------------------------------------------------

inline constexpr std::string_view kCredentialsSchema = "zundra.executor.credentials.v1";
inline constexpr std::string_view kCredentialsFileName = "zundra-executor-credentials.json";

struct LocalPairing {
  std::string id;
  std::string project_id;
  std::string project_title;
  std::string credential;  // the executor's secret for this project; never shown or logged
  std::string status;      // only "enabled" counts as active
  std::string base_url;    // where status changes and unpairing go
  friend bool operator==(const LocalPairing&, const LocalPairing&) = default;
};

struct ExecutorCredentials {
  std::string schema{kCredentialsSchema};
  std::string base_url;
  std::string device_id;
  std::string device_name;
  std::vector<std::string> installed_models;
  std::vector<LocalPairing> pairings;
  friend bool operator==(const ExecutorCredentials&, const ExecutorCredentials&) = default;
};

runtime::Result<void> read_json(runtime::json::Value& in, LocalPairing& out, const runtime::json::Context& cx);
// The field lists, for reading and writing.
const runtime::json::Record<LocalPairing>& json_record(std::type_identity<LocalPairing>);
const runtime::json::Record<ExecutorCredentials>& json_record(std::type_identity<ExecutorCredentials>);

// The file's bytes: indented, keys in field order, no line end after the closing brace.
std::string credentials_file_text(const ExecutorCredentials& record);
// Reads the file's bytes: "Invalid Zundra credential file: {reader's text}" or
// "Zundra credential file schema must be zundra.executor.credentials.v1".
runtime::Result<ExecutorCredentials> parse_credentials_file(std::string_view bytes);

// The stored record, or the default one (preferences and device id, no pairings) when the file does
// not exist. Never writes the credential file.
runtime::Result<ExecutorCredentials> credential_file(const core::Services& app);
// Writes the record as the file (private, atomic).
runtime::Result<void> save_credential_file(const core::Services& app, const ExecutorCredentials& record);
// (path of the file, record as credential_file gives it).
runtime::Result<std::pair<std::filesystem::path, ExecutorCredentials>> credentials_for_supervisor(
    const core::Services& app);
// Copies the saved device name and installed models into the file, creating it when missing.
runtime::Result<void> refresh_credential_inventory(const core::Services& app);

// ---- executor installation ----------------------------------------------------------------------

inline constexpr std::string_view kRuntimeSchema = "zundra.executor.runtime.v1";
inline constexpr std::string_view kReleaseSchema = "zundra.executor.release.v1";
inline constexpr std::string_view kExecutorFileName = "zundra-executor";

struct RuntimeArtifact {
  std::string version;
  std::string path;
  std::string sha256;
  friend bool operator==(const RuntimeArtifact&, const RuntimeArtifact&) = default;
};

struct RuntimeRecord {
  std::string schema;  // empty in the empty record (nothing installed)
  std::optional<RuntimeArtifact> current;
  std::optional<RuntimeArtifact> previous;  // written, never read
  friend bool operator==(const RuntimeRecord&, const RuntimeRecord&) = default;
};

struct ReleaseArtifact {
  std::string platform;
  std::string architecture;
  std::string download_url;
  std::uint64_t byte_count = 0;
  std::string sha256;
};

struct ReleaseManifest {
  std::string schema;
  std::string version;
  std::vector<ReleaseArtifact> artifacts;
};

struct ExecutorRuntimeStatus {
  bool installed = true;
  std::string version;
  std::string sha256;
  std::string source;  // "environment", "installed" or "downloaded"
  std::optional<std::string> updateWarning;
  friend bool operator==(const ExecutorRuntimeStatus&, const ExecutorRuntimeStatus&) = default;
};

runtime::Result<void> read_json(runtime::json::Value& in, RuntimeArtifact& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, ReleaseArtifact& out, const runtime::json::Context& cx);
// "runtime.json" as stored (any schema), and the service's release manifest.
runtime::Result<RuntimeRecord> decode_runtime_record(std::string_view bytes);
runtime::Result<ReleaseManifest> decode_release_manifest(std::string_view body);
// The field lists, for reading and writing ("current" and "previous" are written as null when
// absent, and so is "updateWarning" of the status).
const runtime::json::Record<RuntimeArtifact>& json_record(std::type_identity<RuntimeArtifact>);
const runtime::json::Record<RuntimeRecord>& json_record(std::type_identity<RuntimeRecord>);
const runtime::json::Record<ExecutorRuntimeStatus>& json_record(std::type_identity<ExecutorRuntimeStatus>);

// "runtime.json" in the runtime folder of the configuration folder.
runtime::Result<std::filesystem::path> runtime_record_path(const core::Services& app);
// Never fails: anything unreadable or of another schema is the empty record.
RuntimeRecord load_runtime_record(const core::Services& app);
runtime::Result<void> save_runtime_record(const core::Services& app, const RuntimeRecord& record);
std::string runtime_record_text(const RuntimeRecord& record);

// Whether `path` lies below the runtime folder (links resolved), so that an edited record cannot
// make the node run a program from elsewhere.
bool inside_runtime_folder(const core::Services& app, const std::filesystem::path& path);

// The executor to run: ZUNDRA_EXECUTOR_BIN, the installed one, or a verified download of the
// service's current release.
runtime::Task<runtime::Result<std::pair<std::filesystem::path, ExecutorRuntimeStatus>>> ensure_runtime(
    core::Services app, std::string base_url);

// ---- pairing commands ----------------------------------------------------------------------------

// A pairing as the page sees it: everything but the credential.
struct LocalPairingView {
  std::string id;
  std::string projectId;
  std::string projectTitle;
  std::string status;
  std::string baseUrl;
  static LocalPairingView of(const LocalPairing& p);
};
// Compact, members in the order above (the whole reply of a command).
const runtime::json::Record<LocalPairingView>& json_record(std::type_identity<LocalPairingView>);
// The same as a free-form value (members in byte order once written).
nlohmann::json view_value(const LocalPairingView& v);

// `pairings` with every pairing of `project_id` removed, `added` appended, then stably sorted by
// project title byte for byte.
void replace_pairing(std::vector<LocalPairing>& pairings, LocalPairing added);

runtime::Task<runtime::Result<nlohmann::json>> list_pairings(core::Services app, std::string base_url);
runtime::Task<runtime::Result<LocalPairingView>> pair_project(core::Services app, std::string base_url,
                                                              std::string project_id, std::string project_title,
                                                              std::string device_name, nlohmann::json capabilities);
runtime::Task<runtime::Result<LocalPairingView>> set_pairing_status(core::Services app, std::string pairing_id,
                                                                    std::string status);
runtime::Task<runtime::Result<void>> unpair_project(core::Services app, std::string pairing_id);

// Bodies of the page commands of the same names; each answers the JSON value of its reply.
runtime::Task<runtime::Result<nlohmann::json>> zundra_projects(core::Services app, std::string base_url);
runtime::Task<runtime::Result<nlohmann::json>> zundra_pairings(core::Services app, std::string base_url);
runtime::Task<runtime::Result<LocalPairingView>> pair_zundra_project(core::Services app, std::string base_url,
                                                                     std::string project_id, std::string project_title,
                                                                     std::string device_name,
                                                                     nlohmann::json capabilities);
runtime::Task<runtime::Result<LocalPairingView>> set_zundra_pairing_status(core::Services app, std::string pairing_id,
                                                                           std::string status);
runtime::Task<runtime::Result<void>> unpair_zundra_project(core::Services app, std::string pairing_id);
runtime::Task<runtime::Result<nlohmann::json>> refresh_zundra_activity(core::Services app, std::string base_url);

}  // namespace zundra
