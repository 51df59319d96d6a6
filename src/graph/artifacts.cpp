// The run manifest's artifact paths, artifact verification, and their upload to the relay.
#include "graph/internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "runtime/digest.hpp"
#include "runtime/json_read.hpp"
#include "runtime/private_files.hpp"
#include "runtime/url_path.hpp"
#include "runtime/spawn.hpp"
#include "runtime/json_write.hpp"
#include "runtime/utf8.hpp"

namespace graph {

namespace {

using runtime::files::errno_text;

// One row ties a file at a fixed place in the run folder to the artifact name, kind and content
// type it is listed under. Size and digest have no column, because collect_artifacts measures them
// from the file itself.
struct FixedFile {
  const char* name;
  const char* file;
  const char* kind;
  const char* content_type;
};
// A row whose file does not exist is skipped, so a run need not have written all of these. The
// names share the upload's single name space with the manifest's own artifacts, and a clash makes
// collect_artifacts fail.
constexpr FixedFile kFixedFiles[] = {
    {"_report-events", "events.jsonl", "graph.report", "application/x-ndjson"},
    {"_report-actions", "actions.json", "graph.report", "application/json"},
    {"_manifest-graph", "graph.json", "graph.manifest", "application/json"},
    {"_manifest-inputs", "inputs.json", "graph.manifest", "application/json"},
    {"_manifest-job", "job.json", "graph.manifest", "application/json"},
    {"_manifest-assets", "assets.json", "graph.manifest", "application/json"},
};

// Resolves both paths with fs::canonical, so links and ".." are gone before the comparison, then
// strips the run folder from the front. Both must exist: a missing file is an error here. A
// relative `file` is taken from the run folder, not from the working directory.
Result<std::string> confined_blocking(const fs::path& run_dir, const fs::path& file) {
  const fs::path candidate = file.is_absolute() ? file : run_dir / file;
  std::error_code ec;
  const fs::path root = fs::canonical(run_dir, ec);
  if (ec) return runtime::fail(ec.message());
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return runtime::fail(ec.message());
  auto r = root.begin();
  auto c = real.begin();
  // Compares whole path components, not characters: with the root /runs/7, the file /runs/77/a.png
  // differs at "77" and is refused, although its text starts with "/runs/7".
  for (; r != root.end(); ++r, ++c) {
    if (c == real.end() || *c != *r) return runtime::fail("graph artifact escapes the run directory");
  }
  // `c` now stands at the first component below the root, so /runs/7/out/a.png gives "out/a.png".
  // The run folder itself gives an empty text.
  std::string out;
  for (; c != real.end(); ++c) {
    if (!out.empty()) out += '/';
    out += runtime::utf8::lossy(c->native());
  }
  return out;
}

}  // namespace

// A value that is not an object, an absent member, a member of another type and an empty string
// all give the same error, so a returned text is never empty.
Result<std::string> required_string(const nlohmann::json& value, std::string_view member) {
  if (value.is_object()) {
    auto it = value.find(member);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return runtime::fail(fmt::format("graph artifact is missing {}", member));
}

// Path resolution touches the file system, so it runs through runtime::blocking. The work owns its
// copies of both paths and does not refer to the caller's arguments.
Task<Result<std::string>> confined_relative_path(fs::path run_dir, fs::path file) {
  auto work = [run_dir = std::move(run_dir), file = std::move(file)] { return confined_blocking(run_dir, file); };
  co_return co_await runtime::blocking(std::move(work));
}

// Rewrites "path" in place, and only after the file was found inside the run folder; on failure
// the artifact keeps its old value. Absolute paths are accepted and become relative. The caller
// must keep `artifact` alive until the task ends.
Task<Result<void>> normalize_artifact_path(const fs::path& run_dir, nlohmann::json& artifact) {
  if (!artifact.is_object() || !artifact.contains("path") || !artifact["path"].is_string())
    co_return runtime::fail("graph artifact is missing its path");
  auto rel = co_await confined_relative_path(run_dir, fs::path(artifact["path"].get<std::string>()));
  if (!rel) co_return runtime::fail(rel.error());
  artifact["path"] = std::move(*rel);
  co_return Result<void>{};
}

// Stops at the first bad artifact, and entries before it are already rewritten, so a manifest is
// only consistently relative after success. An absent or non-array "outputs", "nodes" or
// "artifacts" counts as having nothing to normalize.
Task<Result<void>> normalize_manifest_paths(const fs::path& run_dir, nlohmann::json& manifest) {
  if (!manifest.is_object()) co_return Result<void>{};
  if (auto it = manifest.find("outputs"); it != manifest.end() && it->is_array()) {
    for (auto& a : *it) {
      auto ok = co_await normalize_artifact_path(run_dir, a);
      if (!ok) co_return ok;
    }
  }
  if (auto it = manifest.find("nodes"); it != manifest.end() && it->is_array()) {
    for (auto& node : *it) {
      if (!node.is_object()) continue;
      auto arts = node.find("artifacts");
      if (arts == node.end() || !arts->is_array()) continue;
      for (auto& a : *arts) {
        auto ok = co_await normalize_artifact_path(run_dir, a);
        if (!ok) co_return ok;
      }
    }
  }
  co_return Result<void>{};
}

// Checks one manifest entry against the file on disk: the path must stay in the run folder, and
// the measured size and SHA-256 must equal the recorded ones. The result carries the measured
// values and the resolved relative path.
Task<Result<protocol::GraphRunArtifact>> verified_manifest_artifact(const fs::path& run_dir,
                                                                    const nlohmann::json& artifact,
                                                                    std::optional<std::string> name) {
  auto path = required_string(artifact, "path");
  if (!path) co_return runtime::fail(path.error());
  // The confinement check comes before file_identity, so a path that leads out of the run folder
  // is refused without its content being hashed.
  auto rel = co_await confined_relative_path(run_dir, run_dir / *path);
  if (!rel) co_return runtime::fail(rel.error());
  auto id = co_await file_identity(run_dir / *path);
  if (!id) co_return runtime::fail(id.error());
  // JSON integers may be held as signed or unsigned, depending on how the value was built, so both
  // are accepted when not negative. The conversion to uint64 below relies on this: -1, 3.5 and
  // "12" all end here.
  const auto size = artifact.find("size_bytes");
  if (size == artifact.end() ||
      !(size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
    co_return runtime::fail("graph artifact is missing size_bytes");
  auto digest = required_string(artifact, "sha256");
  if (!digest) co_return runtime::fail(digest.error());
  // The digests are compared as text, so the manifest must spell its digest exactly as
  // file_identity does, letter case included.
  if (id->size != size->get<std::uint64_t>() || id->sha256 != *digest)
    co_return runtime::fail(fmt::format("graph artifact verification failed for {}", *path));
  // A name given by the caller wins, and the entry then needs no "name" of its own. Outputs pass
  // none and must therefore have one.
  if (!name) {
    auto own = required_string(artifact, "name");
    if (!own) co_return runtime::fail(own.error());
    name = std::move(*own);
  }
  auto kind = required_string(artifact, "kind");
  if (!kind) co_return runtime::fail(kind.error());
  auto content_type = required_string(artifact, "content_type");
  if (!content_type) co_return runtime::fail(content_type.error());
  co_return protocol::GraphRunArtifact{std::move(*name),         std::move(*kind), std::move(*rel),
                                       std::move(*content_type), id->size,         std::move(id->sha256)};
}

// Builds the upload list in a fixed order: outputs, node artifacts, then the fixed files. One
// entry that fails verification fails the whole collection, so no partial list is returned.
Task<Result<std::vector<protocol::GraphRunArtifact>>> collect_artifacts(const fs::path& run_dir,
                                                                        const nlohmann::json& manifest) {
  std::vector<protocol::GraphRunArtifact> out;
  if (manifest.is_object()) {
    if (auto it = manifest.find("outputs"); it != manifest.end() && it->is_array()) {
      for (const auto& a : *it) {
        auto v = co_await verified_manifest_artifact(run_dir, a, std::nullopt);
        if (!v) co_return runtime::fail(v.error());
        out.push_back(std::move(*v));
      }
    }
    if (auto it = manifest.find("nodes"); it != manifest.end() && it->is_array()) {
      for (const auto& node : *it) {
        if (!node.is_object()) continue;
        auto arts = node.find("artifacts");
        if (arts == node.end() || !arts->is_array()) continue;
        auto id = node.find("id");
        const std::string node_id = id != node.end() && id->is_string() ? id->get<std::string>() : "unknown";
        for (const auto& a : *arts) {
          auto n = a.is_object() ? a.find("name") : a.end();
          const std::string art_name = a.is_object() && n != a.end() && n->is_string() ? n->get<std::string>()
                                                                                       : "artifact";
          auto v = co_await verified_manifest_artifact(run_dir, a, fmt::format("_node-{}-{}", node_id, art_name));
          if (!v) co_return runtime::fail(v.error());
          out.push_back(std::move(*v));
        }
      }
    }
  }
  for (const auto& f : kFixedFiles) {
    const fs::path file = run_dir / f.file;
    std::error_code ec;
    // With the error code overload, a file that is missing or cannot be examined also gives false
    // and is skipped. The test follows links, which is why the confinement check comes next.
    if (!fs::is_regular_file(file, ec)) continue;
    // A link among the fixed files must not carry a file from outside the run folder.
    auto rel = co_await confined_relative_path(run_dir, file);
    if (!rel) co_return runtime::fail(rel.error());
    auto id = co_await file_identity(file);
    if (!id) co_return runtime::fail(id.error());
    // The entry keeps the table's file name as its path even if it is a link inside the run
    // folder; `rel` served only as the check.
    out.push_back({f.name, f.kind, f.file, f.content_type, id->size, std::move(id->sha256)});
  }
  // Names must be unique because each one forms the URL of its PUT. Composed names can collide
  // too: node "a-b" with artifact "c" and node "a" with artifact "b-c" both give "_node-a-b-c",
  // which is refused here.
  std::set<std::string> names;
  for (const auto& a : out)
    if (!names.insert(a.name).second) co_return runtime::fail("graph run produced duplicate artifact names");
  co_return out;
}

// ---- Upload ----------------------------------------------------------------------------------

namespace {

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

const runtime::json::Record<ArtifactUploadPart>& part_record() {
  // clang-format off
  static const runtime::json::Record<ArtifactUploadPart> r("struct ArtifactUploadPart", {
      runtime::json::required<&ArtifactUploadPart::index>("index"),
      runtime::json::required<&ArtifactUploadPart::size_bytes>("size_bytes"),
      runtime::json::required<&ArtifactUploadPart::sha256>("sha256"),
  });
  // clang-format on
  return r;
}

}  // namespace

// Needs external linkage, unlike the record it reads through, so it stands between two anonymous
// namespaces.
Result<void> read_json(runtime::json::Value& in, ArtifactUploadPart& out, const runtime::json::Context& cx) {
  return part_record().read(out, in, cx);
}

namespace {
const runtime::json::Record<ArtifactUploadStatus>& status_record() {
  // clang-format off
  static const runtime::json::Record<ArtifactUploadStatus> r("struct ArtifactUploadStatus", {
      runtime::json::required<&ArtifactUploadStatus::sha256>("sha256"),
      runtime::json::required<&ArtifactUploadStatus::size_bytes>("size_bytes"),
      runtime::json::required<&ArtifactUploadStatus::part_count>("part_count"),
      runtime::json::required<&ArtifactUploadStatus::parts>("parts"),
      runtime::json::required<&ArtifactUploadStatus::complete>("complete"),
  });
  // clang-format on
  return r;
}
}  // namespace

Result<ArtifactUploadStatus> decode_upload_status(std::string_view text) {
  return runtime::json::decode(text, status_record());
}

// Has three outcomes: an error, an empty optional when the relay knows no such upload, and a
// status that matches the artifact. The lookup goes by digest, while the PUTs go by name.
Task<Result<std::optional<ArtifactUploadStatus>>> artifact_upload_status(const RelayClient& client,
                                                                         std::string base_url,
                                                                         protocol::GraphRunArtifact artifact) {
  auto request =
      runtime::http::Request::get(fmt::format("{}/artifact-uploads/{}", trimmed_base(base_url), artifact.sha256));
  auto r = co_await send(client, std::move(request));
  if (!r) co_return runtime::fail(r.error());
  // 404 has to be tested before success(), since here it means "nothing uploaded yet" and not a
  // failure.
  if (r->status == 404) co_return std::optional<ArtifactUploadStatus>();
  if (!r->success())
    co_return runtime::fail(
        fmt::format("graph artifact upload status failed for {}: {}", artifact.name, r->status_text()));
  auto status = decode_upload_status(r->body);
  if (!status) co_return runtime::fail(status.error().context("error decoding response body"));
  // Guards the reuse decisions in upload_artifact: a status for other content could mark parts as
  // present that the relay does not hold for this artifact.
  if (status->sha256 != artifact.sha256 || status->size_bytes != artifact.size_bytes)
    co_return runtime::fail(fmt::format("relay returned mismatched upload status for {}", artifact.name));
  co_return std::optional<ArtifactUploadStatus>(std::move(*status));
}

namespace {

// A part's bytes as a range of the artifact's file, streamed from it as they are sent.
struct FilePart {
  fs::path file;
  runtime::http::FileRange range;
};

// The headers of one artifact or part PUT, in their fixed order.
std::vector<runtime::http::Header> put_headers(const protocol::GraphRunArtifact& artifact, std::uint64_t body_size,
                                               const std::optional<PartDescription>& part) {
  // X-Artifact-Size and X-Artifact-Sha256 describe the whole artifact even when the body is one
  // part. For a 1-byte last part of a 17-byte artifact, Content-Length is 1 and X-Artifact-Size is
  // 17.
  std::vector<runtime::http::Header> headers{
      {"Content-Type", artifact.content_type},
      {"Content-Length", std::to_string(body_size)},
      {"X-Artifact-Size", std::to_string(artifact.size_bytes)},
      {"X-Artifact-Sha256", artifact.sha256},
      {"X-Artifact-Path", artifact.path},
      {"X-Artifact-Kind", artifact.kind},
  };
  if (part) {
    headers.push_back({"X-Artifact-Part-Index", std::to_string(part->index)});
    headers.push_back({"X-Artifact-Part-Count", std::to_string(part->count)});
    headers.push_back({"X-Artifact-Part-Size", std::to_string(body_size)});
    headers.push_back({"X-Artifact-Part-Sha256", part->sha256});
  }
  return headers;
}

// One attempt's outcome: success, or its error text in `last_error` and whether it may be repeated.
bool attempt_succeeded(const Result<runtime::http::Response>& r, std::string& last_error, bool& repeat) {
  // Set first so that a request without any reply counts as repeatable. Of the replies only 429
  // and 500 to 599 do; a 403, for example, ends the attempts at once.
  repeat = true;
  if (r && r->success()) return true;
  if (!r) {
    last_error = r.error().message();
  } else {
    last_error = "HTTP " + r->status_text();
    repeat = r->status == 429 || (r->status >= 500 && r->status <= 599);
  }
  return false;
}

// The artifact name is encoded as one path segment, so a character such as "/" in it cannot add a
// level to the URL.
std::string artifact_put_url(const std::string& base_url, const protocol::GraphRunArtifact& artifact) {
  return fmt::format("{}/artifacts/{}", trimmed_base(base_url), runtime::url::encode_path_segment(artifact.name));
}

// The PUT of one artifact or part, with its retries: the body is `body`, or the file range.
Task<Result<void>> put_artifact(const RelayClient& client, std::string base_url, protocol::GraphRunArtifact artifact,
                                std::string body, std::optional<FilePart> from_file,
                                std::optional<PartDescription> part) {
  // A file range takes precedence over `body`, which is then ignored.
  const std::uint64_t body_size = from_file ? from_file->range.length : body.size();
  const std::string url = artifact_put_url(base_url, artifact);
  const std::vector<runtime::http::Header> headers = put_headers(artifact, body_size, part);
  std::string last_error;
  for (int attempt = 1; attempt <= kPutAttempts; ++attempt) {
    runtime::http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = headers;
    if (from_file) {
      request.upload_file = from_file->file;
      request.upload_range = from_file->range;
    } else {
      // Copied and not moved, because a later attempt needs the same bytes again.
      request.body = body;
    }
    auto r = co_await send(client, std::move(request));
    bool repeat = true;
    if (attempt_succeeded(r, last_error, repeat)) co_return Result<void>{};
    // Leaves before the sleep, so the last failure is reported without another wait.
    if (!repeat || attempt == kPutAttempts) break;
    // The pause grows linearly: one retry_unit after the first attempt, two after the second.
    co_await runtime::sleep(client.retry_unit * attempt);
  }
  co_return runtime::fail(fmt::format("graph artifact upload failed for {}: {}", artifact.name, last_error));
}

// The same for a part streamed from its file range, on the calling (blocking) thread.
Result<void> put_part_blocking(const RelayClient& client, const std::string& url,
                               const protocol::GraphRunArtifact& artifact, const FilePart& from_file,
                               const PartDescription& part) {
  const std::optional<PartDescription> description(part);
  const std::vector<runtime::http::Header> headers = put_headers(artifact, from_file.range.length, description);
  std::string last_error;
  for (int attempt = 1; attempt <= kPutAttempts; ++attempt) {
    runtime::http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = headers;
    request.upload_file = from_file.file;
    request.upload_range = from_file.range;
    // Uses the blocking send and a plain thread sleep because it runs inside
    // upload_parts_blocking, which occupies one thread for the whole upload and has no coroutine
    // to suspend.
    auto r = send_blocking(client, std::move(request));
    bool repeat = true;
    if (attempt_succeeded(r, last_error, repeat)) return {};
    if (!repeat || attempt == kPutAttempts) break;
    std::this_thread::sleep_for(client.retry_unit * attempt);
  }
  return runtime::fail(fmt::format("graph artifact upload failed for {}: {}", artifact.name, last_error));
}

// An open file that the part digests read; shared so that a digest still running after the
// upload gave up never reads a closed (or reused) descriptor.
struct SharedFd {
  // Owned: the destructor closes it when the last shared_ptr holder goes. Copying is deleted
  // because two owners would close the same number twice.
  int fd;
  explicit SharedFd(int f) : fd(f) {}
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The SHA-256 of a part, read from the file through `buffer`.
Result<std::string> part_digest(const SharedFd& file, std::uint64_t offset, std::uint64_t size, std::string& buffer) {
  // Precondition: `buffer` is not empty. With size 0 the read would ask for 0 bytes and be taken
  // for the end of the file.
  runtime::digest::Sha256 hash;
  if (!hash.ok()) return runtime::fail("sha256 unavailable");
  std::uint64_t got = 0;
  while (got < size) {
    // Capped by what is left of the part, so the hash never takes in bytes of the next one.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - got));
    // pread takes its own offset and leaves the descriptor's file position alone. Short reads are
    // fine: `got` advances by what arrived and the loop asks for the rest.
    const ssize_t n = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::fail(errno_text(errno));
    }
    // The file ends before the part does, for instance because it was shortened after its size was
    // measured.
    if (n == 0) return runtime::fail("early eof");
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  return hash.finish();
}

// The digests of an artifact's parts in index order, read by one helper thread that keeps up to
// kAhead parts ahead of the sender: hashing never waits for a PUT, and a PUT finds its digest
// ready although the helper was held up for a moment (one thread for all parts: no thread start
// between two PUTs). Memory: one read buffer and a few digest texts.
class PartDigests {
public:
  // Bounds the queue of finished digests; the helper sleeps once this many wait for the sender.
  static constexpr std::size_t kAhead = 4;

  PartDigests(std::shared_ptr<const SharedFd> fd, std::uint64_t size_bytes, std::uint64_t part_count)
      : fd_(std::move(fd)), size_bytes_(size_bytes), part_count_(part_count) {
    try {
      // Started in the constructor body, when all members are already initialized, since run()
      // uses them at once. The thread holds `this`, so the object must neither move nor be copied.
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: each digest is read when it is asked for.
    }
  }
  PartDigests(const PartDigests&) = delete;
  PartDigests& operator=(const PartDigests&) = delete;
  // Stops the helper (it ends the part it is reading) and waits for it.
  ~PartDigests() {
    {
      // Set under the mutex so that the helper cannot test its wait condition, miss the change and
      // then sleep through the notification.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // The join must finish before the members are destroyed, because the helper still uses the
    // buffer, queue and mutex. It is not joinable when no thread could be started.
    if (worker_.joinable()) worker_.join();
  }

  // The digest of the next part (first part 0), or the error that reading it gave.
  Result<std::string> next() {
    // Without a helper, `taken_` is the index of the next part, and the digest is computed on the
    // calling thread.
    if (!worker_.joinable()) return digest(taken_++);
    std::unique_lock lock(mutex_);
    // Call next() at most once per part and not again after an error: the helper has then ended,
    // nothing more is queued, and this wait would not return.
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Result<std::string> out = std::move(ready_.front());
    ready_.pop_front();
    ++taken_;
    lock.unlock();
    // Wakes the helper, which may be waiting for room in the queue. Both sides use the same
    // condition variable, each with its own predicate.
    changed_.notify_all();
    return out;
  }

private:
  Result<std::string> digest(std::uint64_t index) {
    // Allocated on first use, at most 1 MiB. Only one thread touches the buffer: the helper if it
    // runs, otherwise the caller of next().
    if (buffer_.empty()) buffer_.resize(std::min<std::uint64_t>(kPartSize, std::uint64_t{1} << 20));
    // Each part but the last is kPartSize long and the last takes the remainder. If kPartSize were
    // 8, 17 bytes in 3 parts would give 8, 8 and 17 - 2 * 8 = 1.
    const std::uint64_t size = index + 1 < part_count_ ? kPartSize : size_bytes_ - index * kPartSize;
    return part_digest(*fd_, index * kPartSize, size, buffer_);
  }

  void run() {
    for (std::uint64_t index = 0; index < part_count_; ++index) {
      {
        std::unique_lock lock(mutex_);
        // Tests stop_ as well as room, so the destructor can end a helper that is held up by a
        // full queue.
        changed_.wait(lock, [this] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
      }
      // Reads and hashes without the mutex, so the sender can take finished digests meanwhile.
      Result<std::string> d = digest(index);
      const bool failed = !d;
      {
        std::lock_guard lock(mutex_);
        // Errors are queued like digests and reach the sender in part order, after all earlier
        // parts were handed out.
        ready_.push_back(std::move(d));
      }
      changed_.notify_all();
      if (failed) return;  // the sender stops at this part
    }
  }

  std::shared_ptr<const SharedFd> fd_;
  std::uint64_t size_bytes_, part_count_;
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<std::string>> ready_;
  bool stop_ = false;
  std::uint64_t taken_ = 0;
  std::thread worker_;
};

using KnownParts = std::map<std::uint64_t, std::pair<std::uint64_t, std::string>>;

// The parts of one artifact, in ascending order, one request at a time, on the calling (blocking)
// thread, which ends one PUT and starts the next at once (no hand-over between threads per part);
// the digests come from PartDigests.
Result<UploadCounts> upload_parts_blocking(const RelayClient& client, const std::string& base_url,
                                           const protocol::GraphRunArtifact& artifact, const fs::path& file,
                                           std::shared_ptr<const SharedFd> fd, const KnownParts& known,
                                           std::uint64_t part_count) {
  const std::string url = artifact_put_url(base_url, artifact);
  UploadCounts counts;
  // On each return below, the destructor stops the helper and waits for it, so a failed PUT may
  // still wait for the part being hashed.
  PartDigests digests(std::move(fd), artifact.size_bytes, part_count);
  for (std::uint64_t index = 0; index < part_count; ++index) {
    const std::uint64_t size = index + 1 < part_count ? kPartSize : artifact.size_bytes - index * kPartSize;
    // Asked for every part, including those that turn out to be reused, because next() hands
    // digests out strictly in order and skipping one would shift all later ones.
    auto digest = digests.next();
    if (!digest) return runtime::fail(digest.error());
    auto it = known.find(index);
    // A part is skipped only if the relay's size and digest both equal the local ones. A changed
    // part is sent again even though its index is known.
    if (it != known.end() && it->second.first == size && it->second.second == *digest) {
      counts.bytes_reused += size;
      counts.parts_reused += 1;
      continue;
    }
    const FilePart range{file, runtime::http::FileRange{index * kPartSize, size}};
    auto sent = put_part_blocking(client, url, artifact, range, PartDescription{index, part_count, std::move(*digest)});
    if (!sent) return runtime::fail(sent.error());
    counts.bytes_uploaded += size;
    counts.parts_uploaded += 1;
  }
  return counts;
}

// The client's copy that keeps its connection open from one request to the next.
RelayClient reusing_connections(const RelayClient& client) {
  // Works on a copy, so the caller's client keeps its own connection setting. A client that
  // already reuses connections keeps its http object as it is.
  RelayClient out = client;
  if (!out.http.reuses_connections()) out.http = out.http.with_connection_reuse();
  return out;
}

}  // namespace

Task<Result<void>> upload_artifact_bytes(const RelayClient& client, std::string base_url,
                                         protocol::GraphRunArtifact artifact, std::string body,
                                         std::optional<PartDescription> part) {
  // No file range, so put_artifact sends `body` itself; `part` may still mark it as one part of a
  // larger artifact.
  std::optional<FilePart> in_memory;
  co_return co_await put_artifact(client, std::move(base_url), std::move(artifact), std::move(body),
                                  std::move(in_memory), std::move(part));
}

// Asks the relay what it already holds, then takes one of three ways: nothing to send, one PUT of
// the whole file, or parts. The counts tell sent bytes from reused ones. The path must be relative
// to `run_dir`, as collect_artifacts returns it.
Task<Result<UploadCounts>> upload_artifact(const RelayClient& relay, std::string base_url, fs::path run_dir,
                                           protocol::GraphRunArtifact artifact) {
  if (!base_url.starts_with("https://")) co_return runtime::fail("graph bundle URL must use HTTPS");
  // One connection (one TLS handshake) for the status query and every part.
  const RelayClient client = reusing_connections(relay);
  const fs::path file = run_dir / artifact.path;
  auto status = co_await artifact_upload_status(client, base_url, artifact);
  if (!status) co_return runtime::fail(status.error());
  UploadCounts counts;
  if (*status && (*status)->complete) {
    counts.bytes_reused = artifact.size_bytes;
    // A complete upload without a part list was a single PUT and counts as one part.
    counts.parts_reused = (*status)->parts.empty() ? 1 : (*status)->parts.size();
    co_return counts;
  }
  // Small artifacts, empty ones included, are read into memory and sent whole, without part
  // headers. Parts the relay lists for an incomplete upload are not consulted here.
  if (artifact.size_bytes <= kPartSize) {
    auto read = [file]() -> Result<std::string> {
      auto bytes = runtime::files::read_whole(file);
      if (!bytes) return runtime::fail(errno_text(bytes.error()));
      return std::move(*bytes);
    };
    auto body = co_await runtime::blocking(std::move(read));
    if (!body) co_return runtime::fail(body.error());
    // Named, not braced temporaries of the co_await expression (a g++ 12 miscompilation).
    std::optional<PartDescription> whole;
    std::string bytes = std::move(*body);
    auto sent = co_await upload_artifact_bytes(client, base_url, artifact, std::move(bytes), std::move(whole));
    if (!sent) co_return runtime::fail(sent.error());
    counts.bytes_uploaded = artifact.size_bytes;
    counts.parts_uploaded = 1;
    co_return counts;
  }
  // Rounds up. If kPartSize were 8, 17 bytes would give (17 + 7) / 8 = 3 parts, and 16 bytes would
  // give 23 / 8 = 2, with no empty last part. At least 2 come out, since smaller files returned
  // above.
  const std::uint64_t part_count = (artifact.size_bytes + kPartSize - 1) / kPartSize;
  KnownParts known;
  if (*status) {
    // With another part count the relay's indexes would stand for other byte ranges, so its list
    // cannot be compared with ours.
    if ((*status)->part_count != part_count)
      co_return runtime::fail(fmt::format("relay has an incompatible multipart contract for {}", artifact.name));
    for (auto& p : (*status)->parts) known[p.index] = {p.size_bytes, p.sha256};
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return runtime::fail(errno_text(errno));
  // From here the SharedFd owns the descriptor, and the work below holds it by shared_ptr together
  // with copies of everything else it needs.
  auto shared_fd = std::make_shared<const SharedFd>(fd);
  // The PUTs stream their range from the file, so no part is held in memory.
  auto parts = [client, base_url, artifact, file, shared_fd = std::move(shared_fd), known = std::move(known),
                part_count]() {
    return upload_parts_blocking(client, base_url, artifact, file, shared_fd, known, part_count);
  };
  co_return co_await runtime::blocking(std::move(parts));
}

// Uploads the artifacts one after another and the manifest last, so the manifest is sent only when
// every artifact it was called with has been uploaded or found present. The first failure ends the
// run's upload.
Task<Result<UploadCounts>> upload_run(const RelayClient& relay, std::string base_url, fs::path run_dir,
                                      std::vector<protocol::GraphRunArtifact> artifacts, nlohmann::json manifest) {
  // Made once for the whole run: the copies inside upload_artifact then find reuse switched on and
  // do not set it up again for each artifact.
  const RelayClient client = reusing_connections(relay);
  UploadCounts total;
  std::set<std::string> handled;
  for (const auto& a : artifacts) {
    // Artifacts with equal digests are sent once, under the first one's name and path. Repeats add
    // nothing to the totals, neither as uploaded nor as reused.
    if (!handled.insert(a.sha256).second) continue;
    auto counts = co_await upload_artifact(client, base_url, run_dir, a);
    if (!counts) co_return runtime::fail(counts.error());
    total += *counts;
  }
  // upload_artifact makes the same check, but with an empty artifact list it has not run, and the
  // manifest must not go out over plain HTTP either.
  if (!base_url.starts_with("https://")) co_return runtime::fail("graph bundle URL must use HTTPS");
  runtime::http::Request request;
  request.method = "PUT";
  request.url = fmt::format("{}/run-manifest", trimmed_base(base_url));
  request.body = runtime::json::compact(manifest);
  request.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(request.body->size())}};
  // The manifest gets a single attempt, without the retries of the artifact PUTs.
  auto r = co_await send(client, std::move(request));
  if (!r) co_return runtime::fail(r.error());
  if (!r->success()) co_return runtime::fail(fmt::format("graph run manifest upload failed: {}", r->status_text()));
  co_return total;
}

}  // namespace graph
