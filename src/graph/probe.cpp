// The graph worker probe for the node's inventory.
#include "graph/internal.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "runtime/json_read.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "zivodov/engine.hpp"

namespace graph {

namespace {

std::vector<std::string> list_digests(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const int dfd = ::dirfd(d);
  while (out.size() < kMaxCachedDigests) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;  // the end, or a read error: the names so far stand
    const std::string_view name(e->d_name);
    if (!is_digest_text(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// One probe command's standard output, when it started, ended in time and succeeded.
Task<std::optional<std::string>> command_output(std::string engine, const zivodov::Engine::EnvChanges& engine_env,
                                                std::vector<std::string> args) {
  runtime::process::Spec spec;
  spec.program = std::move(engine);
  spec.env = engine_env;
  spec.args = std::move(args);
  spec.stdout_mode = runtime::process::Stdio::Pipe;
  spec.stderr_mode = runtime::process::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = runtime::process::spawn(ex, spec);
  if (!child) co_return std::nullopt;
  // An engine that never answers must not hold up the inventory: the overrun counts as a failure.
  auto out = co_await runtime::with_timeout(kProbeCommandLimit, runtime::process::collect(*child));
  if (!out || !*out) co_return std::nullopt;
  if (!(**out).status.success()) co_return std::nullopt;
  co_return std::move((**out).out);
}

}  // namespace

Task<std::vector<std::string>> cached_asset_digests(fs::path cache_dir) {
  auto work = [dir = std::move(cache_dir)] { return list_digests(dir); };
  co_return co_await runtime::blocking(std::move(work));
}

Task<std::optional<protocol::GraphWorkerCapabilities>> probe(const zivodov::Engine& engine) {
  const std::string program = co_await zivodov::resolve_vesk_run_binary(engine);
  std::vector<std::string> probe_args{"graph", "worker", "probe", "--json"};
  auto described = co_await command_output(program, engine.env(), std::move(probe_args));
  if (!described) co_return std::nullopt;
  auto caps = protocol::decode_graph_worker_capabilities(*described);
  if (!caps) co_return std::nullopt;
  caps->catalog.reset();
  std::vector<std::string> catalog_args{"graph", "catalog", "--json"};
  auto catalog = co_await command_output(program, engine.env(), std::move(catalog_args));
  if (catalog) {
    auto value = runtime::json::parse_value(*catalog);
    if (value) caps->catalog = std::move(*value);
  }
  caps->cached_asset_digests = co_await cached_asset_digests(asset_cache_root());
  co_return std::move(*caps);
}

}  // namespace graph
