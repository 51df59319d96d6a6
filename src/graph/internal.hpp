// The steps of a graph job, for the graph module's own files and its tests: the bundle download and
// the content-addressed asset cache, the run manifest and its artifacts, their upload to the
// relay, the job folder and the worker's cancel command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/graph.hpp"
#include "protocol/payloads.hpp"
#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/watch.hpp"
#include "zivodov/engine.hpp"

namespace graph {

// ---- Constants ------------------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultMaxBundleBytes = 107374182400ull;  // 100 GiB
inline constexpr std::uint64_t kFreeSpaceReserve = 1073741824ull;         // 1 GiB
inline constexpr std::size_t kHashChunk = 1048576;                        // 1 MiB
inline constexpr std::uint64_t kPartSize = 8388608;                       // 8 MiB
inline constexpr int kPutAttempts = 3;
inline constexpr std::chrono::seconds kRequestTimeLimit{3600};
inline constexpr std::size_t kMaxCachedDigests = 4096;
// How long the worker's cancel command and the probe commands may run before they are killed.
inline constexpr std::chrono::seconds kCancelCommandLimit{10};
inline constexpr std::chrono::seconds kProbeCommandLimit{30};

// ---- Bundle download and asset cache ---------------------------------------------------------------

// The bundle size limit from ZIVODOV_NODE_MAX_GRAPH_BUNDLE_BYTES (the default when unusable).
std::uint64_t max_bundle_bytes();

// Whether `text` is 64 lowercase hexadecimal characters.
bool is_digest_text(std::string_view text);

Result<fs::path> validate_bundle_path(std::string_view path, std::string_view sha256);
Result<void> validate_bundle_capacity(const std::vector<protocol::GraphBundleFile>& files, const fs::path& bundle_dir);

// Size and SHA-256 of a file, read in 1 MiB pieces.
struct FileIdentity {
  std::uint64_t size = 0;
  std::string sha256;
};
Result<FileIdentity> file_identity_blocking(const fs::path& path);
Task<Result<FileIdentity>> file_identity(fs::path path);

// "{target with its extension replaced by download-PID-NS}".
fs::path temporary_download_path(const fs::path& target, const runtime::Clock& clock);

// The HTTP client of one graph run: no redirects, no default headers, a whole-request limit.
struct RelayClient {
  runtime::http::Client http;
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
  // The waits after failed upload attempts 1 and 2 are one and two of this (250 ms, 500 ms).
  std::chrono::milliseconds retry_unit{250};
  // The clock of the time limit and of the temporary names.
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};
// `options` carries the trust anchors (tests pass their CA); everything else is fixed here.
Result<RelayClient> relay_client(runtime::http::ClientOptions options = {});
// Sends one request with the client's whole-request limit; when `cancel` is cancelled the
// transfer in progress ends with "graph job cancelled".
Task<Result<runtime::http::Response>> send(const RelayClient& client, runtime::http::Request request,
                                           runtime::CancelToken cancel = {});
// The same on the calling thread, without a cancel check (for work on the blocking pool).
Result<runtime::http::Response> send_blocking(const RelayClient& client, runtime::http::Request request);

Task<Result<std::uint64_t>> download_verified_file(const RelayClient& client, protocol::GraphBundleFile entry,
                                                   fs::path target, runtime::CancelToken cancel = {});
Task<Result<void>> link_or_copy(fs::path source, fs::path destination);
Task<Result<std::uint64_t>> download_bundle(const RelayClient& client, std::vector<protocol::GraphBundleFile> files,
                                            fs::path bundle_dir, fs::path cache_root, runtime::CancelToken cancel = {});

// ---- Run manifest and artifacts -----------------------------------------------------------------

Result<std::string> required_string(const nlohmann::json& value, std::string_view member);
Task<Result<std::string>> confined_relative_path(fs::path run_dir, fs::path file);
Task<Result<void>> normalize_artifact_path(const fs::path& run_dir, nlohmann::json& artifact);
Task<Result<void>> normalize_manifest_paths(const fs::path& run_dir, nlohmann::json& manifest);
Task<Result<protocol::GraphRunArtifact>> verified_manifest_artifact(const fs::path& run_dir,
                                                                    const nlohmann::json& artifact,
                                                                    std::optional<std::string> name);
Task<Result<std::vector<protocol::GraphRunArtifact>>> collect_artifacts(const fs::path& run_dir,
                                                                        const nlohmann::json& manifest);

// ---- Artifact upload ------------------------------------------------------------------------------

struct ArtifactUploadPart {
  std::uint64_t index = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
struct ArtifactUploadStatus {
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t part_count = 0;
  std::vector<ArtifactUploadPart> parts;
  bool complete = false;
};
Result<ArtifactUploadStatus> decode_upload_status(std::string_view text);

struct PartDescription {
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::string sha256;
};

struct UploadCounts {
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t parts_uploaded = 0;
  std::uint64_t bytes_reused = 0;
  std::uint64_t parts_reused = 0;
  UploadCounts& operator+=(const UploadCounts& o) {
    bytes_uploaded += o.bytes_uploaded;
    parts_uploaded += o.parts_uploaded;
    bytes_reused += o.bytes_reused;
    parts_reused += o.parts_reused;
    return *this;
  }
};

Task<Result<std::optional<ArtifactUploadStatus>>> artifact_upload_status(const RelayClient& client,
                                                                         std::string base_url,
                                                                         protocol::GraphRunArtifact artifact);
Task<Result<void>> upload_artifact_bytes(const RelayClient& client, std::string base_url,
                                         protocol::GraphRunArtifact artifact, std::string body,
                                         std::optional<PartDescription> part);
Task<Result<UploadCounts>> upload_artifact(const RelayClient& client, std::string base_url, fs::path run_dir,
                                           protocol::GraphRunArtifact artifact);
// Every distinct artifact, then the run manifest.
Task<Result<UploadCounts>> upload_run(const RelayClient& client, std::string base_url, fs::path run_dir,
                                      std::vector<protocol::GraphRunArtifact> artifacts, nlohmann::json manifest);

// ---- Graph run ------------------------------------------------------------------------------------

struct JobLayout {
  fs::path bundle_dir;
  fs::path run_dir;
};
bool is_valid_job_id(std::string_view job_id);
// The graphs folder: the node's work folder joined with "graphs".
Result<fs::path> graphs_root();
Task<Result<JobLayout>> prepare_job_layout(fs::path graphs_dir, std::string job_id);

// Removes the job folder when dropped, ignoring every error.
class GraphWorkspaceCleanup {
public:
  explicit GraphWorkspaceCleanup(fs::path root) : root_(std::move(root)) {}
  GraphWorkspaceCleanup(const GraphWorkspaceCleanup&) = delete;
  GraphWorkspaceCleanup& operator=(const GraphWorkspaceCleanup&) = delete;
  ~GraphWorkspaceCleanup();

private:
  fs::path root_;
};

Task<void> request_worker_cancel(std::string engine, fs::path run_dir, zivodov::Engine::EnvChanges engine_env = {});

// ---- Worker probe ---------------------------------------------------------------------------------

// The digests named by the regular files of the cache folder (at most 4096, sorted).
Task<std::vector<std::string>> cached_asset_digests(fs::path cache_dir);

}  // namespace graph
