#include "plugins/discovery.hpp"

#include "runtime/json_read.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

extern char** environ;

namespace plugins {

namespace fs = std::filesystem;
namespace json = runtime::json;

namespace {

constexpr std::string_view plugin_prefix = "vesk-";
constexpr std::string_view own_program_name = "vesk-run-node";

const json::Record<ManifestCommand>& command_record() {
  // clang-format off
  static const json::Record<ManifestCommand> r("struct ManifestCommand", {
      json::required<&ManifestCommand::name>("name"),
  });
  // clang-format on
  return r;
}

const json::Record<PluginManifest>& manifest_record() {
  using M = PluginManifest;
  // clang-format off
  static const json::Record<M> r("struct PluginManifest", {
      json::required<&M::name>("name"),
      json::optional<&M::version>("version"),
      json::optional<&M::executable>("executable"),
      json::optional<&M::description>("description"),
      json::defaulted<&M::commands>("commands"),
      json::defaulted<&M::capabilities>("capabilities"),
  });
  // clang-format on
  return r;
}

// An environment variable looked up by its exact name (getenv would stop at a "=" or NUL inside it).
std::optional<std::string> environment_value(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq) == name) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<fs::path> candidate_folders() {
  std::vector<fs::path> folders;
  if (auto path = environment_value("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      folders.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto home = environment_value("HOME")) {
    folders.push_back(fs::path(*home) / ".local/bin");
    folders.push_back(fs::path(*home) / "bin");
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  return folders;
}

std::string upper_case(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the language-independent full mapping (no Turkish dotted I, ß -> SS).
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err) || !map) return std::string(text);
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace

runtime::Result<void> read_json(json::Value& in, ManifestCommand& out, const json::Context& cx) {
  return command_record().read(out, in, cx);
}

runtime::Result<PluginManifest> decode_manifest(std::string_view text) { return json::decode(text, manifest_record()); }

bool is_plugin_file_name(std::string_view name) {
  return name.starts_with(plugin_prefix) && name != own_program_name && runtime::utf8::valid(name);
}

std::string plugin_path_variable(std::string_view plugin_name) {
  std::string name(plugin_name);
  for (char& c : name)
    if (c == '-') c = '_';
  return fmt::format("{}_BIN", upper_case(name));
}

std::vector<fs::path> executable_candidates() {
  std::error_code ec;
  std::optional<fs::path> own = fs::canonical("/proc/self/exe", ec);
  if (ec) own.reset();

  std::set<std::string> seen;
  std::vector<fs::path> result;
  for (const auto& folder : candidate_folders()) {
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = path.filename().string();
      if (!is_plugin_file_name(name)) continue;
      std::error_code sec;
      if (!fs::is_regular_file(path, sec) || sec) continue;  // follows links: broken links and folders drop out
      if (own) {
        std::error_code cec;
        const fs::path real = fs::canonical(path, cec);
        if (!cec && real == *own) continue;
      }
      if (!seen.insert(name).second) continue;
      result.push_back(path);
    }
  }
  return result;
}

runtime::Task<std::optional<protocol::PluginCapability>> manifest_for(fs::path candidate,
                                                                      std::chrono::steady_clock::duration limit) {
  runtime::process::Spec spec{.program = candidate.string(), .args = {"manifest", "--json"}};
  spec.stdout_mode = spec.stderr_mode = runtime::process::Stdio::Pipe;
  // A query abandoned at its time limit must not leave the program (or its children) running.
  spec.kill_on_drop = true;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto child = runtime::process::spawn(ex, spec);
  if (!child) co_return std::nullopt;
  auto output = co_await runtime::with_timeout(limit, runtime::process::collect(*child));
  if (!output) {
    child->kill_group(9);
    co_return std::nullopt;
  }
  if (!*output || !(*output)->status.success()) co_return std::nullopt;
  auto manifest = decode_manifest((*output)->out);
  if (!manifest) co_return std::nullopt;
  if (runtime::text::trim(manifest->name).empty()) co_return std::nullopt;

  protocol::PluginCapability cap;
  cap.name = std::move(manifest->name);
  cap.version = std::move(manifest->version);
  cap.executable = std::move(manifest->executable);
  if (!cap.executable) {
    const std::string file = candidate.filename().string();
    if (runtime::utf8::valid(file)) cap.executable = file;
  }
  cap.description = std::move(manifest->description);
  for (auto& command : manifest->commands) cap.commands.push_back(std::move(command.name));
  cap.capabilities = std::move(manifest->capabilities);
  co_return cap;
}

runtime::Task<std::vector<protocol::PluginCapability>> discover_plugins() {
  std::vector<protocol::PluginCapability> list;
  for (auto& candidate : executable_candidates()) {
    auto cap = co_await manifest_for(candidate);
    if (cap) list.push_back(std::move(*cap));
  }
  co_return list;
}

runtime::Result<std::string> resolve_plugin_binary(std::string_view plugin_name) {
  // The name comes from the relay: it must be a plain plug-in file name before it may choose an
  // environment variable (else "PATH" or "ZIVODOV" would pick the variables of other programs).
  if (!is_plugin_file_name(plugin_name) || plugin_name.find('/') != std::string_view::npos ||
      plugin_name.find('\0') != std::string_view::npos)
    return runtime::fail(fmt::format("`{}` is not a plug-in program name (a file name beginning with \"vesk-\")",
                                     runtime::utf8::lossy(plugin_name)));
  if (auto value = environment_value(plugin_path_variable(plugin_name))) {
    if (runtime::utf8::valid(*value)) {
      auto trimmed = runtime::text::trim(*value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  for (const auto& candidate : executable_candidates()) {
    if (candidate.filename().string() == plugin_name) return candidate.string();
  }
  return std::string(plugin_name);
}

}  // namespace plugins
