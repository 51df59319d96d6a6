#include "config/config.hpp"

#include "runtime/private_files.hpp"

#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VESK_RELAY_URL
#error "VESK_RELAY_URL must be set by the build"
#endif
#ifndef VESK_ZUNDRA_URL
#error "VESK_ZUNDRA_URL must be set by the build"
#endif

namespace fs = std::filesystem;

namespace config {

namespace {

// The operating system's text for an error number, as it reaches the user.
runtime::Error os_error(int code) { return runtime::Error(runtime::files::os_error_text(code)); }
runtime::Error os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error(ec.value());
  return runtime::Error(ec.message());
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

runtime::Result<fs::path> in_folder(const std::optional<fs::path>& folder, std::string_view name) {
  auto dir = config_dir(folder);
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

std::uint64_t nanos_since_epoch(runtime::SystemTime now) {
  const auto since = now.time_since_epoch();
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::string normalized_url(std::string_view url) {
  std::string_view s = runtime::text::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  if (lower.size() >= 2 && lower.front() == '[' && lower.back() == ']') {
    const std::string inner = lower.substr(1, lower.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, lower.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

// The host of an URL's authority (what follows "://" up to the path, query or fragment), without
// user information and port; IPv6 literals keep their brackets.
std::string_view url_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

const runtime::json::Record<NodePreferences>& json_record(std::type_identity<NodePreferences>) {
  using runtime::json::defaulted;
  static const runtime::json::Record<NodePreferences> record(
      "struct NodePreferences", {
                                    defaulted<&NodePreferences::schema>("schema"),
                                    defaulted<&NodePreferences::relayUrl>("relayUrl"),
                                    defaulted<&NodePreferences::zundraUrl>("zundraUrl"),
                                    defaulted<&NodePreferences::deviceName>("deviceName"),
                                    defaulted<&NodePreferences::models>("models"),
                                    defaulted<&NodePreferences::installedModels>("installedModels"),
                                    defaulted<&NodePreferences::launchAtLogin>("launchAtLogin"),
                                    defaulted<&NodePreferences::resumeZundraProjects>("resumeZundraProjects"),
                                });
  return record;
}

namespace {

// The whole file, or none on any failure (missing, a folder, unreadable). Never throws.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto data = runtime::files::read_whole(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

std::optional<fs::path> find_config_dir() {
  std::optional<fs::path> base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = fs::path(xdg);
  } else if (auto home = home_dir()) {
    base = *home / ".config";
  }
  if (!base) return std::nullopt;
  return *base / VESK_APP_IDENTIFIER;
}

runtime::Result<fs::path> config_dir(const std::optional<fs::path>& folder) {
  if (!folder) return runtime::fail("unknown path");
  return *folder;
}
runtime::Result<fs::path> runtime_dir(const std::optional<fs::path>& folder) { return in_folder(folder, "runtime"); }
runtime::Result<fs::path> credentials_path(const std::optional<fs::path>& folder) {
  return in_folder(folder, "zundra-executor-credentials.json");
}
runtime::Result<fs::path> preferences_path(const std::optional<fs::path>& folder) {
  return in_folder(folder, "node-config.json");
}

std::string_view default_relay_url() { return VESK_RELAY_URL; }
std::string_view default_zundra_url() { return VESK_ZUNDRA_URL; }

std::vector<std::string> normalized_strings(std::vector<std::string> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto& v : values) {
    std::string_view t = runtime::text::trim(v);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void normalize(NodePreferences& prefs) {
  prefs.relayUrl = normalized_url(prefs.relayUrl);
  prefs.zundraUrl = normalized_url(prefs.zundraUrl);
  prefs.deviceName = runtime::text::trimmed(prefs.deviceName);
  prefs.models = normalized_strings(std::move(prefs.models));
  prefs.installedModels = normalized_strings(std::move(prefs.installedModels));
}

runtime::Result<void> validate_url(std::string_view url, std::span<const std::string_view> schemes,
                                   std::string_view label) {
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
  const bool allowed = sep != std::string_view::npos &&
                       std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
  if (!allowed) {
    std::string names;
    for (std::size_t i = 0; i < schemes.size(); ++i) {
      if (i > 0) names += " or ";
      names += schemes[i];
    }
    return runtime::fail(fmt::format("{} URL must use {}", label, names));
  }
  const std::string_view host = url_host(url.substr(sep + 3));
  if (host.empty() || host == "[]") return runtime::fail(fmt::format("{} URL must name a host", label));
  if (scheme == "ws" && !is_loopback_host(host))
    return runtime::fail(fmt::format("{} URL must use wss unless its host is localhost, 127.0.0.0/8 or ::1", label));
  return {};
}

runtime::Result<void> validate_url(std::string_view url, std::initializer_list<std::string_view> schemes,
                                   std::string_view label) {
  return validate_url(url, std::span<const std::string_view>(schemes.begin(), schemes.size()), label);
}

runtime::Result<NodePreferences> read_preferences_file(std::string_view bytes) {
  return runtime::json::decode(bytes, runtime::json::record_for<NodePreferences>(),
                               runtime::json::ExtraElements::trailing_characters);
}

runtime::Result<void> read_json(runtime::json::Value& in, NodePreferences& out, const runtime::json::Context& cx) {
  const auto& record = runtime::json::record_for<NodePreferences>();
  const std::size_t fields = record.fields().size();
  if (in.is_array() && in.as_array().size() > fields) {
    // Elements are read in order first: a bad element is reported before the length.
    auto& elements = in.as_array();
    if (auto r = record.read_elements(out, std::span<runtime::json::Value>(elements.data(), fields), in.end(), cx); !r)
      return r;
    return std::unexpected(cx.invalid_length(in.end(), elements.size(), "fewer elements in array"));
  }
  return record.read(out, in, cx);
}

std::string preferences_file_text(const NodePreferences& prefs) { return runtime::json::indented_text(prefs); }

NodePreferences load_preferences(const std::optional<fs::path>& folder) {
  auto path = preferences_path(folder);
  if (!path) return NodePreferences{};
  runtime::files::sweep_stale_temporaries(*path);
  auto bytes = read_whole_file(*path);
  if (!bytes) return NodePreferences{};
  auto prefs = read_preferences_file(*bytes);
  if (!prefs || prefs->schema != default_schema) return NodePreferences{};
  normalize(*prefs);
  return std::move(*prefs);
}

runtime::Result<NodePreferences> save_preferences(const std::optional<fs::path>& folder, NodePreferences prefs) {
  prefs.schema = std::string(default_schema);
  normalize(prefs);
  if (auto ok = validate_url(prefs.relayUrl, {"ws", "wss"}, "Relay"); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_url(prefs.zundraUrl, {"http", "https"}, "Zundra"); !ok) return std::unexpected(ok.error());
  const std::string text = preferences_file_text(prefs);
  auto path = preferences_path(folder);
  if (!path) return std::unexpected(path.error());
  if (auto ok = atomic_write_private(*path, text); !ok) return std::unexpected(ok.error());
  return prefs;
}

fs::path private_temp_path(const fs::path& target) { return runtime::files::temporary_sibling(target); }

bool holds_private(const fs::path& target, std::string_view bytes) {
  // O_NONBLOCK: a FIFO at the target must not stall the check.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 07777) == 0600 && st.st_nlink == 1 &&
              static_cast<std::uint64_t>(st.st_size) == bytes.size();
  char buf[8192];
  std::size_t at = 0;
  while (same) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    const std::string_view got(buf, static_cast<std::size_t>(n));
    same = got.size() <= bytes.size() - at && bytes.substr(at, got.size()) == got;
    at += got.size();
  }
  ::close(fd);
  return same;
}

runtime::Result<void> atomic_write_private(const fs::path& target, std::string_view bytes) {
  // Nothing to replace: the bytes are in place already, as the last write of them left them
  // (written whole, flushed, mode 0600).
  if (holds_private(target, bytes)) return {};
  auto written = runtime::files::write_private(target, bytes);
  if (!written) return std::unexpected(os_error(written.error().error));
  return {};
}

namespace detail {

runtime::Result<void> atomic_write_private_via(const fs::path& target, std::string_view bytes, const fs::path& temp) {
  auto written = runtime::files::write_private_via(target, bytes, temp);
  if (!written) return std::unexpected(os_error(written.error().error));
  return {};
}

}  // namespace detail

std::string device_host_name(std::optional<std::string_view> raw) {
  if (!raw || !runtime::utf8::valid(*raw)) return "unknown";
  return std::string(*raw);
}

std::string load_or_create_device_id(const std::optional<fs::path>& folder, std::optional<std::string_view> host_name,
                                     const runtime::Clock& clock) {
  const std::string host = device_host_name(host_name);
  auto dir = config_dir(folder);
  if (!dir) return fmt::format("node-{}", host);
  const fs::path file = *dir / "device-id";
  if (auto text = read_whole_file(file); text && runtime::utf8::valid(*text)) {
    std::string_view id = runtime::text::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  const std::string id = fmt::format("node-{}-{:x}", host, nanos_since_epoch(clock.now()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (std::ofstream out(file, std::ios::binary | std::ios::trunc); out) out << id;
  return id;
}

}  // namespace config

runtime::Result<fs::path> token_path(const std::optional<fs::path>& folder) {
  auto dir = config::config_dir(folder);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "auth.json";
}

std::string load_or_create_device_id(const std::optional<fs::path>& folder) {
  char buf[256] = {};
  std::optional<std::string_view> host;
  if (::gethostname(buf, sizeof buf - 1) == 0) host = std::string_view(buf);
  return config::load_or_create_device_id(folder, host);
}
