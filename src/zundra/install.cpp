// Installing the Zundra executor: the environment override, the installed copy or a verified
// download of the service's current release, remembered in "runtime.json".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "runtime/digest.hpp"
#include "runtime/private_files.hpp"
#include "runtime/utf8.hpp"
#include "zundra/zundra.hpp"

namespace zundra {

namespace fs = std::filesystem;
namespace json = runtime::json;

namespace {

// Finds or installs the executor binary and answers its path with a status. ensure_runtime tries
// the environment override first, then the copy named in the runtime record if it matches the
// service's release, and last a download. During a download take_chunk writes and hashes the bytes
// on the transfer thread, sharing a Download with the coroutine. Only when size and SHA-256 agree
// with the manifest is the file renamed into place and the record saved, so a failed download
// leaves both as they were. If the release request itself fails, a usable installed copy is
// returned with the reason as a warning.
constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kArchitecture = "x86_64";

}  // namespace

// All three keys are required: an entry lacking one makes the whole record unreadable, and
// load_runtime_record then answers an empty one.
const json::Record<RuntimeArtifact>& json_record(std::type_identity<RuntimeArtifact>) {
  // clang-format off
  static const json::Record<RuntimeArtifact> record(
      "struct RuntimeArtifact", {
                                    json::required<&RuntimeArtifact::version>("version"),
                                    json::required<&RuntimeArtifact::path>("path"),
                                    json::required<&RuntimeArtifact::sha256>("sha256"),
                                });
  // clang-format on
  return record;
}

// Both artifacts may be absent when read and are written as null when empty, so a first install
// stores "previous": null.
const json::Record<RuntimeRecord>& json_record(std::type_identity<RuntimeRecord>) {
  // clang-format off
  static const json::Record<RuntimeRecord> record(
      "struct RuntimeRecord", {
                                  json::required<&RuntimeRecord::schema>("schema"),
                                  json::optional<&RuntimeRecord::current, json::Written::null_if_absent>("current"),
                                  json::optional<&RuntimeRecord::previous, json::Written::null_if_absent>("previous"),
                              });
  // clang-format on
  return record;
}

namespace {

const json::Record<ReleaseArtifact>& release_artifact_record() {
  // clang-format off
  static const json::Record<ReleaseArtifact> record(
      "struct ReleaseArtifact", {
                                    json::required<&ReleaseArtifact::platform>("platform"),
                                    json::required<&ReleaseArtifact::architecture>("architecture"),
                                    json::required<&ReleaseArtifact::download_url>("download_url"),
                                    json::required<&ReleaseArtifact::byte_count>("byte_count"),
                                    json::required<&ReleaseArtifact::sha256>("sha256"),
                                });
  // clang-format on
  return record;
}

const json::Record<ReleaseManifest>& manifest_record() {
  // clang-format off
  static const json::Record<ReleaseManifest> record(
      "struct ReleaseManifest", {
                                    json::required<&ReleaseManifest::schema>("schema"),
                                    json::required<&ReleaseManifest::version>("version"),
                                    json::required<&ReleaseManifest::artifacts>("artifacts"),
                                });
  // clang-format on
  return record;
}

// The error_code form does not throw, and a path that cannot be examined counts as no file.
// Symbolic links are followed.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string path_text(const fs::path& p) { return runtime::utf8::lossy(p.native()); }

bool plain_component(std::string_view v) {
  return !v.empty() && v != "." && v != ".." && v.find('/') == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

// An installed artifact that may be run: its file is there and lies below the runtime folder (it
// was verified when it was downloaded).
bool usable(const core::Services& app, const std::optional<RuntimeArtifact>& a) {
  // The test for an absent artifact comes first, since the other two read its path.
  return a && regular_file(a->path) && inside_runtime_folder(app, a->path);
}

// The download's progress, shared with the transfer thread.
struct Download {
  // Taken by take_chunk for each chunk and by the coroutine when it looks at the outcome.
  std::mutex mutex;
  // -1 means no open file; the cleanup in ensure_runtime relies on that to avoid a second close.
  int fd = -1;
  runtime::digest::Sha256 digest;
  // Includes the chunk that crossed the limit, although that chunk is neither hashed nor written.
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  bool exceeded = false;
  // The errno of a failed write, 0 while there was none.
  int write_error = 0;
};

// A false result tells the transfer to stop; the coroutine then reads exceeded or write_error to
// learn why.
bool take_chunk(Download& d, std::string_view chunk) {
  std::lock_guard lock(d.mutex);
  if (chunk.empty()) return true;
  const std::uint64_t before = d.count;
  // Unsigned addition wraps around, so a sum smaller than before means overflow and is pinned to
  // the largest value.
  d.count = before + chunk.size() < before ? UINT64_MAX : before + chunk.size();
  // With a limit of 100 and 90 bytes taken, a chunk of 20 makes the count 110 and is dropped
  // whole.
  if (d.count > d.limit) {
    d.exceeded = true;
    return false;
  }
  // Hashing the bytes as they pass saves reading the file again for verification.
  d.digest.update(chunk);
  // write may take only part of the chunk, so the loop goes on with the rest; EINTR means nothing
  // was taken and the call is repeated.
  while (!chunk.empty()) {
    const ssize_t n = ::write(d.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      d.write_error = errno;
      return false;
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// This overload and the next decode nested objects: here the artifacts inside the runtime record,
// below the entries of the manifest's list.
runtime::Result<void> read_json(json::Value& in, RuntimeArtifact& out, const json::Context& cx) {
  return json::record_for<RuntimeArtifact>().read(out, in, cx);
}
runtime::Result<void> read_json(json::Value& in, ReleaseArtifact& out, const json::Context& cx) {
  return release_artifact_record().read(out, in, cx);
}

// Checks the structure only; comparing the schema is left to load_runtime_record, and for the
// manifest to ensure_runtime.
runtime::Result<RuntimeRecord> decode_runtime_record(std::string_view bytes) {
  return json::decode(bytes, json::record_for<RuntimeRecord>());
}
runtime::Result<ReleaseManifest> decode_release_manifest(std::string_view body) {
  return json::decode(body, manifest_record());
}

const json::Record<ExecutorRuntimeStatus>& json_record(std::type_identity<ExecutorRuntimeStatus>) {
  using S = ExecutorRuntimeStatus;
  // clang-format off
  static const json::Record<S> record("struct ExecutorRuntimeStatus", {
      json::written<&S::installed>("installed"),
      json::written<&S::version>("version"),
      json::written<&S::sha256>("sha256"),
      json::written<&S::source>("source"),
      json::written<&S::updateWarning, json::Written::null_if_absent>("updateWarning"),
  });
  // clang-format on
  return record;
}

std::string runtime_record_text(const RuntimeRecord& record) { return json::indented_text(record); }

runtime::Result<fs::path> runtime_record_path(const core::Services& app) {
  auto dir = config::config_dir(app);
  if (!dir) return runtime::fail(dir.error().message());
  return *dir / "runtime" / "runtime.json";
}

// A file that is missing, unreadable, malformed or of another schema gives an empty record rather
// than an error, so ensure_runtime goes on as if nothing were installed.
RuntimeRecord load_runtime_record(const core::Services& app) {
  auto path = runtime_record_path(app);
  if (!path) return {};
  auto bytes = runtime::files::read_whole(*path);
  if (!bytes) return {};
  auto record = decode_runtime_record(*bytes);
  if (!record || record->schema != kRuntimeSchema) return {};
  return std::move(*record);
}

runtime::Result<void> save_runtime_record(const core::Services& app, const RuntimeRecord& record) {
  const std::string bytes = runtime_record_text(record);
  auto path = runtime_record_path(app);
  if (!path) return runtime::fail(path.error());
  auto written = config::atomic_write_private(*path, bytes);
  if (!written) return runtime::fail(written.error().message());
  return {};
}

bool inside_runtime_folder(const core::Services& app, const fs::path& path) {
  auto root = config::runtime_dir(app);
  if (!root) return false;
  std::error_code ec;
  // Links and ".." are resolved on both sides before comparing, so a link in the folder that leads
  // out of it does not count as inside. weakly_canonical also accepts a path whose last parts do
  // not exist.
  const fs::path base = fs::weakly_canonical(*root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto b = base.begin(), r = real.begin();
  // Compares whole components, not text: for a base of /r/runtime the path /r/runtime-old/x fails
  // at its second name, though the strings start alike.
  for (; b != base.end(); ++b, ++r)
    if (r == real.end() || *b != *r) return false;
  // At least one component must remain, so the folder itself does not count as inside.
  return r != real.end();
}

runtime::Task<runtime::Result<std::pair<fs::path, ExecutorRuntimeStatus>>> ensure_runtime(core::Services app,
                                                                                          std::string base_url) {
  using Out = std::pair<fs::path, ExecutorRuntimeStatus>;
  // An override skips the manifest, the digest and the folder check, and works without the
  // service. A variable that is set but names no file is an error; there is no falling back to an
  // installed copy.
  if (const char* env = std::getenv("ZUNDRA_EXECUTOR_BIN")) {
    const fs::path path(env);
    if (!regular_file(path))
      co_return runtime::fail(fmt::format("ZUNDRA_EXECUTOR_BIN does not point to a file: {}", path_text(path)));
    co_return Out{path, {true, "development", "", "environment", std::nullopt}};
  }

  // Read before the request, so that the recorded copy can stand in if the request fails.
  const RuntimeRecord record = load_runtime_record(app);
  std::string method = "GET", release_path = "/api/node/executor-release";
  std::optional<nlohmann::json> no_body;
  auto release = co_await node_request(app, base_url, std::move(method), std::move(release_path), std::move(no_body));
  if (!release) {
    if (usable(app, record.current)) {
      co_return Out{fs::path(record.current->path),
                    {true, record.current->version, record.current->sha256, "installed", release.error().message()}};
    }
    co_return runtime::fail(release.error());
  }
  auto manifest = decode_release_manifest(release->body);
  // Only a failed request falls back to the installed copy; from here on a manifest that cannot be
  // used is an error even if one exists.
  if (!manifest) co_return runtime::fail("error decoding response body");
  if (manifest->schema != kReleaseSchema)
    co_return runtime::fail("Zundra executor release manifest has an unsupported schema");
  const ReleaseArtifact* chosen = nullptr;
  // The first match wins. The pointer leads into the manifest, which must stay unchanged while
  // chosen is in use.
  for (const auto& a : manifest->artifacts) {
    if (a.platform == kPlatform && a.architecture == kArchitecture) {
      chosen = &a;
      break;
    }
  }
  if (!chosen) co_return runtime::fail(fmt::format("No Zundra executor for {} {}", kPlatform, kArchitecture));

  // Version and digest must both match, so a release republished under the same version with other
  // bytes is fetched again, as is one whose file was deleted.
  if (record.current && record.current->version == manifest->version && record.current->sha256 == chosen->sha256 &&
      usable(app, record.current)) {
    co_return Out{fs::path(record.current->path),
                  {true, record.current->version, record.current->sha256, "installed", std::nullopt}};
  }

  // Checked before the version is joined to the runtime folder: joining an absolute path would
  // replace the folder, and ".." would climb out of it.
  if (!plain_component(manifest->version))
    co_return runtime::fail(fmt::format("Zundra executor release version is not a plain folder name: {}",
                                        runtime::utf8::lossy(manifest->version)));
  auto root = config::runtime_dir(app);
  if (!root) co_return runtime::fail(root.error().message());
  const fs::path folder = *root / manifest->version;
  // Named, not temporaries of the co_await expressions: g++ 12 miscompiles those.
  auto create_folder = [folder]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
  };
  auto created = co_await runtime::blocking(std::move(create_folder));
  if (created) co_return runtime::fail(runtime::files::os_error_text(created.value()));
  const fs::path final_path = folder / kExecutorFileName;
  // Lies in the same folder as the final file, so the rename stays within one file system. The
  // process id keeps two processes from writing to one name.
  const fs::path temp_path = folder / fmt::format("zundra-executor.download-{}", ::getpid());

  auto download = std::make_shared<Download>();
  download->limit = chosen->byte_count;
  auto open_temp = [temp_path] {
    // errno belongs to the thread, so it is read in the same lambda as the call and handed back
    // with the descriptor.
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return std::pair<int, int>(fd, fd < 0 ? errno : 0);
  };
  auto opened = co_await runtime::blocking(std::move(open_temp));
  if (opened.first < 0) co_return runtime::fail(runtime::files::os_error_text(opened.second));
  download->fd = opened.first;
  // From here on, every failure removes the temporary file: it is ours, and a later download
  // would only truncate it.
  struct TempFile {
    std::shared_ptr<Download> d;
    fs::path path;
    bool keep = false;
    ~TempFile() {
      // Covers the early returns; the normal path closes the file itself and sets the descriptor
      // to -1.
      if (d->fd >= 0) ::close(d->fd);
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } temp_file{download, temp_path};

  // A manifest path without a leading slash gets one, so files/x is requested as /files/x.
  const std::string path = chosen->download_url.starts_with('/') ? chosen->download_url : "/" + chosen->download_url;
  BodySink sink = [download](std::string_view chunk) { return take_chunk(*download, chunk); };
  std::string get = "GET";
  auto body = co_await node_request_streamed(app, base_url, std::move(get), path, std::move(sink));
  bool verify_only = false;
  {
    std::lock_guard lock(download->mutex);
    // An overrun was stopped from this side, so it is not reported as a failed request but goes on
    // to the verification below, whose message gives both sizes.
    verify_only = download->exceeded;
    // Looked at before the request's result, because a failed write is what stopped the transfer
    // and its errno names the cause.
    if (!verify_only && download->write_error)
      co_return runtime::fail(runtime::files::os_error_text(download->write_error));
  }
  // The request's own text: a transport failure before the answer's head, "error decoding
  // response body" once the head was seen.
  if (!body && !verify_only) co_return runtime::fail(body.error());
  if (!verify_only) {
    const int fd = download->fd;
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    auto sync_file = [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
    const int synced = co_await runtime::blocking(std::move(sync_file));
    if (synced) co_return runtime::fail(runtime::files::os_error_text(synced));
  }
  ::close(download->fd);
  download->fd = -1;

  const std::string digest = download->digest.finish();
  // A short or overlong download differs in count, altered bytes of the right length in the
  // digest. The digests are compared as text, so upper and lower case differ.
  if (download->count != chosen->byte_count || digest != chosen->sha256) {
    co_return runtime::fail(
        fmt::format("Zundra executor verification failed: expected {} bytes / {}, received {} bytes / {}",
                    chosen->byte_count, chosen->sha256, download->count, digest));
  }
  auto move_into_place = [temp_path, final_path]() -> int {
    // Permissions are set while the file still has its temporary name, so it is already
    // executable, and by its owner only, when it appears under the final one.
    if (::chmod(temp_path.c_str(), 0700) != 0) return errno;
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return errno;
    return 0;
  };
  auto installed = co_await runtime::blocking(std::move(move_into_place));
  if (installed) co_return runtime::fail(runtime::files::os_error_text(installed));
  // Set only after the rename, when the temporary name no longer exists.
  temp_file.keep = true;

  RuntimeRecord next;
  next.schema = std::string(kRuntimeSchema);
  next.current = RuntimeArtifact{manifest->version, path_text(final_path), digest};
  // The replaced artifact moves to previous and the one recorded there before drops out of the
  // record; no file is deleted.
  next.previous = record.current;
  // If saving fails, the new file is already in place but the old record remains, and the next
  // call goes by that record.
  if (auto saved = save_runtime_record(app, next); !saved) co_return runtime::fail(saved.error());
  co_return Out{final_path, {true, manifest->version, digest, "downloaded", std::nullopt}};
}

}  // namespace zundra
