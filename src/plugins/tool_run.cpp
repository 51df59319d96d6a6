#include "plugins/tool_run.hpp"

#include "plugins/artifacts.hpp"
#include "plugins/discovery.hpp"
#include "protocol/tool_request_file.hpp"
#include "runtime/private_files.hpp"
#include "runtime/json_read.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "runtime/workdir.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace plugins {

namespace fs = std::filesystem;

namespace {

std::string storage_error(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), runtime::files::errno_text(err));
}
std::string storage_error(const fs::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", path.string(), ec.message());
}

// The last component of a "/"-separated path, with "." and empty parts dropped; none for "..".
std::optional<std::string> last_component(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

bool plain_run_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

runtime::Result<void> write_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return runtime::fail(storage_error(path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return runtime::fail(storage_error(path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return runtime::fail(storage_error(path, errno));
  return {};
}

// The plug-in's "run.json", opened without following a link and refused when it has more than one
// name: its content is handed to the relay as the run manifest, and a link could make that another
// file of the user.
runtime::Result<std::string> read_run_json(const fs::path& path) {
  auto text = runtime::files::read_whole_lone_file(path);
  if (!text) return runtime::fail(storage_error(path, text.error()));
  return std::move(*text);
}

// An emptied run folder (created 0700; whatever an earlier run left is removed).
runtime::Result<fs::path> fresh_run_folder(const std::string& run_id) {
  auto tools = runtime::work_subdir({"tools"});
  if (!tools) return runtime::fail(tools.error());
  const fs::path dir = *tools / run_id;
  std::error_code ec;
  fs::remove_all(dir, ec);  // a link is removed itself, never followed
  if (ec) return runtime::fail(storage_error(dir, ec));
  auto made = runtime::work_subdir({"tools", run_id});
  if (!made) return runtime::fail(made.error());
  return *made;
}

// Marks the run folder while the run lasts: a node that ends mid-run leaves it for the next start to
// sweep. A finished run's folder stays, unmarked; the marker goes once the plug-in has ended, so
// that it is never taken for one of the plug-in's files.
struct RunFolderMark {
  fs::path folder;
  explicit RunFolderMark(fs::path f) : folder(std::move(f)) { (void)runtime::mark_job_folder(folder); }
  RunFolderMark(const RunFolderMark&) = delete;
  RunFolderMark& operator=(const RunFolderMark&) = delete;
  ~RunFolderMark() { release(); }
  void release() {
    if (!folder.empty()) runtime::unmark_job_folder(folder);
    folder.clear();
  }
};

// One download into `target` with a limit on the whole request.
runtime::Task<runtime::Result<void>> download_asset(const runtime::http::Client& client, std::size_t index,
                                                    std::string url, fs::path target, std::chrono::seconds limit,
                                                    std::shared_ptr<runtime::Clock> clock) {
  std::error_code ec;
  fs::remove(target, ec);  // the download creates its file exclusively
  runtime::http::Request request = runtime::http::Request::get(url);
  request.redirects = runtime::http::Redirects::none;
  // The same client settings as a graph run's: the body is stored as sent, never decoded.
  request.decompress = false;
  request.download_file = target;
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = clock->steady_now() + limit;
  request.on_progress = [timed_out, deadline, clock](std::uint64_t, std::uint64_t) {
    if (clock->steady_now() < deadline) return true;
    timed_out->store(true);
    return false;
  };
  auto response = co_await client.send(std::move(request));
  if (!response) {
    if (timed_out->load())
      co_return runtime::fail(runtime::ErrorKind::timed_out,
                              fmt::format("error sending request for url ({}): operation timed out after {} s", url,
                                          limit.count()));
    co_return runtime::fail(response.error());
  }
  if (!response->success())
    co_return runtime::fail(fmt::format("tool input asset {} download failed: {}", index, response->status_text()));
  co_return runtime::Result<void>{};
}

enum class PluginStop { timed_out, cancelled };

runtime::Task<PluginStop> plugin_stop(runtime::CancelToken cancel, std::chrono::steady_clock::duration limit) {
  if (!cancel.cancellable()) {
    co_await runtime::sleep(limit);
    co_return PluginStop::timed_out;
  }
  auto first = co_await runtime::select(runtime::sleep(limit), cancel.wait());
  co_return first.index() == 0 ? PluginStop::timed_out : PluginStop::cancelled;
}

std::string failure_detail(const runtime::process::Output& out) {
  std::string err = runtime::text::trimmed(runtime::utf8::lossy(out.err));
  if (!err.empty()) return err;
  return runtime::text::trimmed(runtime::utf8::lossy(out.out));
}

}  // namespace

std::string safe_asset_name(std::size_t position, const std::optional<std::string>& name,
                            const std::optional<std::string>& url) {
  std::optional<std::string> candidate;
  if (name) candidate = last_component(*name);
  if (!candidate && url) {
    const std::string_view u(*url);
    candidate = last_component(u.substr(0, u.find('?')));
  }
  std::string base = "asset.bin";
  if (candidate && !runtime::text::trim(*candidate).empty()) base = sanitize_name(*candidate);
  return fmt::format("{:03}-{}", position + 1, base);
}

runtime::Task<runtime::Result<std::vector<fs::path>>> materialize_tool_assets(
    fs::path inputs_dir, std::vector<protocol::ToolInputAsset> assets, DownloadSettings settings) {
  // Lambdas handed to blocking() are named locals: g++ 12 miscompiles capturing lambdas that are
  // temporaries of a co_await expression.
  auto make_inputs = [inputs_dir] { return runtime::ensure_private_dir(inputs_dir); };
  auto made = co_await runtime::blocking(std::move(make_inputs));
  if (!made) co_return runtime::fail(made.error());
  const runtime::http::Client client(settings.http);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& asset = assets[i];
    const fs::path target = inputs_dir / safe_asset_name(i, asset.name, asset.url);
    if (asset.path && !runtime::text::trim(*asset.path).empty())
      co_return runtime::fail(
          fmt::format("tool input asset {} supplied a workstation path; relay inputs must use signed URLs", i));
    if (!asset.url || runtime::text::trim(*asset.url).empty())
      co_return runtime::fail(fmt::format("tool input asset {} has no url or path", i));
    if (!asset.url->starts_with("https://"))
      co_return runtime::fail(fmt::format("tool input asset {} must use HTTPS", i));
    auto got = co_await download_asset(client, i, *asset.url, target, settings.request_limit, settings.clock);
    if (!got) co_return runtime::fail(got.error());
    paths.push_back(target);
  }
  co_return paths;
}

runtime::Result<std::size_t> asset_index(const nlohmann::json& value, std::string_view label, std::size_t count) {
  const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!whole) return runtime::fail(fmt::format("{} must be a non-negative integer", label));
  const auto n = value.get<std::uint64_t>();
  if (n >= count) return runtime::fail(fmt::format("{} index {} is out of range for {} assets", label, n, count));
  return static_cast<std::size_t>(n);
}

runtime::Result<void> resolve_asset_references(nlohmann::json& value, const std::vector<fs::path>& files,
                                               const fs::path& group_root) {
  if (value.is_object() && value.size() == 1 && value.contains("$asset")) {
    auto index = asset_index(value["$asset"], "$asset", files.size());
    if (!index) return runtime::fail(index.error());
    value = runtime::utf8::lossy(files[*index].string());
    return {};
  }
  if (value.is_object() && value.size() == 1 && value.contains("$assetDirectory")) {
    const auto& list = value["$assetDirectory"];
    if (!list.is_array()) return runtime::fail("$assetDirectory must be an array of asset indices");
    std::vector<std::size_t> indices;
    for (const auto& element : list) {
      auto index = asset_index(element, "$assetDirectory", files.size());
      if (!index) return runtime::fail(index.error());
      indices.push_back(*index);
    }
    if (indices.empty()) return runtime::fail("$assetDirectory must contain at least one asset index");
    std::string group = "group";
    for (auto i : indices) group += fmt::format("-{}", i);
    const fs::path folder = group_root / group;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return runtime::fail(storage_error(folder, ec));
    for (auto i : indices) {
      const fs::path& file = files[i];
      if (fs::is_directory(file, ec))
        return runtime::fail("asset directory references cannot contain nested directories");
      if (file.filename().empty()) return runtime::fail("tool input asset has no filename");
      const fs::path entry = folder / file.filename();
      if (fs::exists(fs::symlink_status(entry, ec))) continue;
      fs::create_hard_link(file, entry, ec);
      if (ec) {
        fs::copy_file(file, entry, ec);
        if (ec) return runtime::fail(storage_error(entry, ec));
      }
    }
    value = runtime::utf8::lossy(folder.string());
    return {};
  }
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) {
      if (auto r = resolve_asset_references(member, files, group_root); !r) return r;
    }
  }
  return {};
}

runtime::Task<runtime::Result<ToolRunOutput>> run_tool(std::string run_id, std::string upload_url_base,
                                                       protocol::ToolRequest request, ToolRunSettings settings,
                                                       runtime::CancelToken cancel) {
  if (!plain_run_id(run_id))
    co_return runtime::fail(fmt::format("tool run id `{}` is not a plain folder name", runtime::utf8::lossy(run_id)));
  auto program = resolve_plugin_binary(request.plugin);
  if (!program) co_return runtime::fail(program.error());

  auto make_run_dir = [run_id] { return fresh_run_folder(run_id); };
  auto run_dir = co_await runtime::blocking(std::move(make_run_dir));
  if (!run_dir) co_return runtime::fail(run_dir.error());
  RunFolderMark mark(*run_dir);

  DownloadSettings downloads{settings.http, settings.request_limit};
  auto files = co_await materialize_tool_assets(*run_dir / "inputs", request.assets, downloads);
  if (!files) co_return runtime::fail(files.error());

  protocol::ToolRequest copy = request;
  if (auto r = resolve_asset_references(copy.inputs, *files, *run_dir / "input-groups"); !r)
    co_return runtime::fail(r.error());
  for (std::size_t i = 0; i < copy.assets.size(); ++i) {
    copy.assets[i].path = runtime::utf8::lossy((*files)[i].string());
    copy.assets[i].url.reset();
  }
  auto text = protocol::encode_tool_request(copy);
  if (!text) co_return runtime::fail(text.error());
  const fs::path request_file = *run_dir / "request.json";
  auto write_request = [request_file, t = std::move(*text)] { return write_file(request_file, t); };
  auto written = co_await runtime::blocking(std::move(write_request));
  if (!written) co_return runtime::fail(written.error());

  runtime::process::Spec spec{.program = *program,
                              .args = {request.command, "--request-json", request_file.string(), "--output-dir",
                                       run_dir->string(), "--run-id", run_id}};
  spec.stdout_mode = spec.stderr_mode = runtime::process::Stdio::Pipe;
  // Relative artifact paths are taken from the run folder, so the plug-in starts there.
  spec.cwd = *run_dir;
  // A run that is stopped (time limit, cancel, the agent's task ending) takes the plug-in's whole
  // process group with it.
  spec.kill_on_drop = true;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto child = runtime::process::spawn(ex, spec);
  if (!child) co_return runtime::fail(child.error().to_error());

  auto ended = co_await runtime::select(runtime::process::collect(*child),
                                        plugin_stop(std::move(cancel), settings.plugin_time_limit));
  if (ended.index() == 1) {
    child->kill_group(9);
    (void)co_await child->wait();
    if (std::get<1>(ended) == PluginStop::cancelled)
      co_return runtime::fail(runtime::ErrorKind::cancelled,
                              fmt::format("plugin {} {} was cancelled", request.plugin, request.command));
    co_return runtime::fail(
        runtime::ErrorKind::timed_out,
        fmt::format("plugin {} {} did not finish within {} s", request.plugin, request.command,
                    std::chrono::duration_cast<std::chrono::seconds>(settings.plugin_time_limit).count()));
  }
  mark.release();
  auto& collected = std::get<0>(ended);
  if (!collected) co_return runtime::fail(collected.error());
  if (!collected->status.success())
    co_return runtime::fail(
        fmt::format("plugin {} {} failed: {}", request.plugin, request.command, failure_detail(*collected)));

  nlohmann::json output;
  if (auto parsed = runtime::json::parse_value(collected->out)) {
    output = std::move(*parsed);
  } else {
    const fs::path run_json = *run_dir / "run.json";
    auto read_manifest = [run_json] { return read_run_json(run_json); };
    auto bytes = co_await runtime::blocking(std::move(read_manifest));
    if (!bytes) co_return runtime::fail(bytes.error());
    auto from_file = runtime::json::parse_value(*bytes);
    if (!from_file) co_return runtime::fail(from_file.error());
    output = std::move(*from_file);
  }

  std::vector<protocol::ToolArtifact> uploaded;
  for (auto& [artifact, file] : parse_artifacts(output, *run_dir)) {
    auto url = co_await upload_artifact(upload_url_base, artifact, file, settings.http);
    if (!url) co_return runtime::fail(url.error());
    artifact.url = std::move(*url);
    uploaded.push_back(std::move(artifact));
  }
  if (uploaded.empty()) co_return runtime::fail("plugin completed without uploadable artifacts");

  ToolRunOutput result;
  result.artifacts = std::move(uploaded);
  if (output.is_object() && output.contains("tool")) result.summary = nlohmann::json{{"tool", output["tool"]}};
  result.run_manifest = std::move(output);
  co_return result;
}

}  // namespace plugins
