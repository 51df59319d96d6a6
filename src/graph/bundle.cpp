// The bundle download: path and capacity checks, verified HTTPS downloads and the asset cache.
#include "graph/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "runtime/digest.hpp"
#include "runtime/private_files.hpp"

namespace graph {

namespace {

using runtime::digest::Sha256;
using runtime::files::errno_text;

const char* const kDocuments[] = {"job.json", "graph.json", "inputs.json", "assets.json"};
constexpr std::string_view kAssetPrefix = "assets/sha256/";

}  // namespace

bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path asset_cache_root() {
  if (const char* cache = std::getenv("ZIVODOV_NODE_GRAPH_CACHE")) return fs::path(cache) / "assets" / "sha256";
  if (const char* home = std::getenv("HOME"))
    return fs::path(home) / ".cache" / "vesk.run-node" / "graph-assets-v1" / "sha256";
  std::error_code ec;
  return fs::temp_directory_path(ec) / "vesk.run-node" / "graph-assets-v1" / "sha256";
}

std::uint64_t max_bundle_bytes() {
  const char* raw = std::getenv("ZIVODOV_NODE_MAX_GRAPH_BUNDLE_BYTES");
  if (!raw) return kDefaultMaxBundleBytes;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultMaxBundleBytes;
  for (char c : text)
    if (c < '0' || c > '9') return kDefaultMaxBundleBytes;
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || v == 0) return kDefaultMaxBundleBytes;
  return v;
}

Result<fs::path> validate_bundle_path(std::string_view path, std::string_view sha256) {
  if (!is_digest_text(sha256)) return runtime::fail("invalid SHA-256 digest");
  const fs::path p{std::string(path)};
  bool plain = !path.empty() && !p.is_absolute() && !p.has_root_name() && !p.has_root_directory();
  if (plain) {
    for (const auto& part : p) {
      const auto& s = part.native();
      // A trailing "/" shows up as an empty last component; it is no plain name either, but it
      // is refused below as an unsupported path.
      if (s == "." || s == "..") {
        plain = false;
        break;
      }
    }
  }
  // An empty path is no path at all, not an unsafe one.
  if (!plain && !path.empty()) return runtime::fail(fmt::format("invalid graph bundle path: {}", path));
  bool allowed = false;
  for (const char* doc : kDocuments)
    if (path == doc) allowed = true;
  if (!allowed && path.size() == kAssetPrefix.size() + 64 && path.starts_with(kAssetPrefix) &&
      path.substr(kAssetPrefix.size()) == sha256)
    allowed = true;
  if (!allowed) return runtime::fail(fmt::format("unsupported graph bundle path: {}", path));
  return p;
}

Result<void> validate_bundle_capacity(const std::vector<protocol::GraphBundleFile>& files, const fs::path& bundle_dir) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (__builtin_add_overflow(total, f.size_bytes, &total)) return runtime::fail("graph bundle size overflow");
  }
  const std::uint64_t limit = max_bundle_bytes();
  if (limit < total)
    return runtime::fail(fmt::format("graph bundle requires {} bytes, above the node limit of {} bytes", total, limit));
  struct statvfs st {};
  if (::statvfs(bundle_dir.c_str(), &st) != 0) return runtime::fail(errno_text(errno));
  const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  std::uint64_t required = 0;
  if (__builtin_add_overflow(total, kFreeSpaceReserve, &required)) required = UINT64_MAX;
  if (required > available)
    return runtime::fail(
        fmt::format("graph bundle requires {} bytes but the node has only {} bytes available", total, available));
  return {};
}

Result<FileIdentity> file_identity_blocking(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::fail(errno_text(errno));
  Sha256 h;
  std::vector<char> buffer(kHashChunk);
  FileIdentity id;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return runtime::fail(errno_text(e));
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<std::size_t>(n));
    id.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  id.sha256 = h.finish();
  return id;
}

Task<Result<FileIdentity>> file_identity(fs::path path) {
  auto work = [path = std::move(path)] { return file_identity_blocking(path); };
  co_return co_await runtime::blocking(std::move(work));
}

fs::path temporary_download_path(const fs::path& target, const runtime::Clock& clock) {
  const auto now = clock.now().time_since_epoch();
  const auto ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  fs::path tmp = target;
  tmp.replace_extension(fmt::format("download-{}-{}", static_cast<std::uint32_t>(::getpid()), ns));
  return tmp;
}

Result<RelayClient> relay_client(runtime::http::ClientOptions options) {
  options.user_agent.clear();
  return RelayClient{runtime::http::Client(std::move(options)), kRequestTimeLimit};
}

namespace {

// Why a transfer was ended from our side.
struct SendWatch {
  std::shared_ptr<runtime::Clock> clock;
  runtime::SteadyTime started;
  std::chrono::milliseconds limit;
  runtime::CancelToken cancel;
  std::atomic<int> reason{0};  // 1: time limit, 2: cancelled
};

// The relay client's settings and the watch on one request.
void watch_request(runtime::http::Request& request, const std::shared_ptr<SendWatch>& watch) {
  request.redirects = runtime::http::Redirects::none;
  request.decompress = false;
  auto previous = std::move(request.on_progress);
  request.on_progress = [watch, previous](std::uint64_t received, std::uint64_t announced) {
    if (watch->cancel.cancelled()) {
      watch->reason = 2;
      return false;
    }
    if (watch->clock->steady_now() - watch->started > watch->limit) {
      watch->reason = 1;
      return false;
    }
    return previous ? previous(received, announced) : true;
  };
}

// A transfer the watch ended gets the watch's text.
Result<runtime::http::Response> watched_result(Result<runtime::http::Response> r, const SendWatch& watch) {
  if (!r) {
    if (watch.reason == 2) return runtime::fail(runtime::ErrorKind::cancelled, "graph job cancelled");
    if (watch.reason == 1) {
      std::string text = r.error().message();
      constexpr std::string_view tail = "request cancelled";
      if (text.ends_with(tail)) text.resize(text.size() - tail.size());
      text += fmt::format("operation timed out after {} ms", watch.limit.count());
      return runtime::fail(runtime::ErrorKind::timed_out, std::move(text));
    }
  }
  return r;
}

Task<Result<runtime::http::Response>> send_watched(runtime::http::Client client, runtime::http::Request request,
                                                   std::shared_ptr<SendWatch> watch) {
  watch_request(request, watch);
  auto r = co_await client.send(std::move(request));
  co_return watched_result(std::move(r), *watch);
}

}  // namespace

Task<Result<runtime::http::Response>> send(const RelayClient& client, runtime::http::Request request,
                                           runtime::CancelToken cancel) {
  auto watch = std::make_shared<SendWatch>();
  watch->clock = client.clock;
  watch->started = client.clock->steady_now();
  watch->limit = client.time_limit;
  watch->cancel = std::move(cancel);
  co_return co_await send_watched(client.http, std::move(request), std::move(watch));
}

Result<runtime::http::Response> send_blocking(const RelayClient& client, runtime::http::Request request) {
  auto watch = std::make_shared<SendWatch>();
  watch->clock = client.clock;
  watch->started = client.clock->steady_now();
  watch->limit = client.time_limit;
  watch_request(request, watch);
  return watched_result(client.http.send_blocking(request), *watch);
}

namespace {

// The body of one download, written by curl's transfer thread.
struct DownloadSink {
  fs::path tmp;
  std::uint64_t expected = 0;
  int fd = -1;
  long status = 0;
  bool bad_status = false;
  bool too_long = false;
  std::optional<std::string> write_error;
  std::uint64_t count = 0;
  Sha256 hash;
  bool placed = false;  // renamed to its target

  // On every path that does not place the file (a failure, a cancel, the job's task ending), the
  // temporary file goes once the transfer has let go of the sink.
  ~DownloadSink() {
    if (fd >= 0) ::close(fd);
    if (!placed && !tmp.empty()) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
    }
  }
  bool open() {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) write_error = errno_text(errno);
    return fd >= 0;
  }
  bool chunk(std::string_view data) {
    count += data.size();
    if (count > expected) {
      too_long = true;
      return false;
    }
    hash.update(data.data(), data.size());
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = errno_text(errno);
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    return true;
  }
};

Result<void> create_parents(const fs::path& target) {
  if (!target.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return runtime::fail(ec.message());
  return {};
}

}  // namespace

Task<Result<std::uint64_t>> download_verified_file(const RelayClient& client, protocol::GraphBundleFile entry,
                                                   fs::path target, runtime::CancelToken cancel) {
  if (auto ok = create_parents(target); !ok) co_return runtime::fail(ok.error());
  auto sink = std::make_shared<DownloadSink>();
  sink->tmp = temporary_download_path(target, *client.clock);
  sink->expected = entry.size_bytes;

  runtime::http::Request request = runtime::http::Request::get(entry.url);
  request.on_head = [sink](const runtime::http::Response& head) {
    sink->status = head.status;
    if (!head.success()) {
      sink->bad_status = true;
      return false;
    }
    return sink->open();
  };
  request.on_chunk = [sink](std::string_view data) { return sink->chunk(data); };

  auto r = co_await send(client, std::move(request), std::move(cancel));
  auto drop_tmp = [&] {
    if (sink->fd >= 0) {
      ::close(sink->fd);
      sink->fd = -1;
    }
    std::error_code ignored;
    fs::remove(sink->tmp, ignored);
  };
  if (sink->bad_status) {
    drop_tmp();
    co_return runtime::fail(
        fmt::format("graph bundle download failed for {}: {}", entry.path, runtime::http::status_text(sink->status)));
  }
  if (sink->too_long) {
    drop_tmp();
    co_return runtime::fail(fmt::format("graph bundle verification failed for {}", entry.path));
  }
  if (sink->write_error) {
    drop_tmp();
    co_return runtime::fail(*sink->write_error);
  }
  if (!r) {
    drop_tmp();
    co_return runtime::fail(r.error());
  }
  if (!r->success()) {  // an answer without a head callback cannot happen, but never trust a non-2xx
    drop_tmp();
    co_return runtime::fail(
        fmt::format("graph bundle download failed for {}: {}", entry.path, runtime::http::status_text(r->status)));
  }
  if (sink->fd < 0 && !sink->open()) co_return runtime::fail(*sink->write_error);

  auto finish = [sink, target, expected = entry.size_bytes, digest = entry.sha256]() -> Result<int> {
    // No fsync: every bundle file and cache entry is hashed again before it is used, so a file
    // that a crash left short is refetched, never trusted.
    const int fd = sink->fd;
    sink->fd = -1;
    if (::close(fd) != 0) return runtime::fail(errno_text(errno));
    if (sink->count != expected || sink->hash.finish() != digest) return 1;  // verification failed
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      fs::remove(target, ec);
      if (ec) return runtime::fail(ec.message());
    }
    fs::rename(sink->tmp, target, ec);
    if (ec) return runtime::fail(ec.message());
    sink->placed = true;
    return 0;
  };
  auto done = co_await runtime::blocking(std::move(finish));
  if (!done || *done == 1) {
    drop_tmp();
    if (!done) co_return runtime::fail(done.error());
    co_return runtime::fail(fmt::format("graph bundle verification failed for {}", entry.path));
  }
  co_return sink->count;
}

Task<Result<void>> link_or_copy(fs::path source, fs::path destination) {
  auto work = [source = std::move(source), destination = std::move(destination)]() -> Result<void> {
    std::error_code ec;
    fs::create_hard_link(source, destination, ec);
    if (!ec) return {};
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return runtime::fail(ec.message());
    return {};
  };
  co_return co_await runtime::blocking(std::move(work));
}

Task<Result<std::uint64_t>> download_bundle(const RelayClient& client, std::vector<protocol::GraphBundleFile> files,
                                            fs::path bundle_dir, fs::path cache_root, runtime::CancelToken cancel) {
  {
    std::error_code ec;
    fs::create_directories(cache_root, ec);
    if (ec) co_return runtime::fail(ec.message());
  }
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& entry : files) {
    if (cancel.cancelled()) co_return runtime::fail(runtime::ErrorKind::cancelled, "graph job cancelled");
    auto rel = validate_bundle_path(entry.path, entry.sha256);
    if (!rel) co_return runtime::fail(rel.error());
    if (!seen.insert(entry.path).second)
      co_return runtime::fail(fmt::format("duplicate graph bundle path: {}", entry.path));
    if (!entry.url.starts_with("https://")) co_return runtime::fail("graph bundle URL must use HTTPS");
    const fs::path target = bundle_dir / *rel;
    if (auto ok = create_parents(target); !ok) co_return runtime::fail(ok.error());
    if (!entry.path.starts_with(kAssetPrefix)) {
      auto n = co_await download_verified_file(client, entry, target, cancel);
      if (!n) co_return runtime::fail(n.error());
      total += *n;
      continue;
    }
    const fs::path cached = cache_root / entry.sha256;
    auto id = co_await file_identity(cached);
    const bool good = id && id->size == entry.size_bytes && id->sha256 == entry.sha256;
    if (!good) {
      std::error_code ec;
      const auto st = fs::symlink_status(cached, ec);
      if (!ec && st.type() != fs::file_type::not_found) {
        fs::remove(cached, ec);
        if (ec) co_return runtime::fail(ec.message());
      }
      auto n = co_await download_verified_file(client, entry, cached, cancel);
      if (!n) co_return runtime::fail(n.error());
      total += *n;
    }
    auto placed = co_await link_or_copy(cached, target);
    if (!placed) co_return runtime::fail(placed.error());
  }
  for (const char* doc : kDocuments)
    if (!seen.contains(doc)) co_return runtime::fail(fmt::format("graph bundle is missing {}", doc));
  co_return total;
}

}  // namespace graph
