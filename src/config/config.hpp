// What the node keeps on disk for itself: the per-user configuration folder and the paths in it,
// the saved preferences ("node-config.json"), the device id ("device-id") and the writer of
// private files.
//
// THE APPLICATION HANDLE. Every function that needs the configuration folder takes the
// application handle: any object with a member `config_dir` of type
// std::optional<std::filesystem::path> (the folder the shell gives; none when no configuration
// home exists). `config::Home` is the smallest such handle; `node::App` is the program's.
// `config::find_config_dir()` computes the folder from the environment.
//
// Everything here is synchronous, does blocking file work, keeps no state in memory and may be
// called from any thread at the same time (no lock guards the files: the last save wins, a reader
// always sees a whole file).
#pragma once

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace config {

// The per-user application configuration folder: $XDG_CONFIG_HOME when it holds an absolute
// path, else ".config" in the user's home folder ($HOME, else the password database), joined with
// the application identifier (a build setting). None when neither exists. Reads the environment
// at every call; touches no disk.
std::optional<std::filesystem::path> find_config_dir();

template <class App>
concept AppHandle = requires(const App& app) {
  { app.config_dir } -> std::convertible_to<std::optional<std::filesystem::path>>;
};

// The smallest application handle.
struct Home {
  std::optional<std::filesystem::path> config_dir;
  static Home from_environment() { return Home{find_config_dir()}; }
};

// ---- paths (none of these touches the disk) -----------------------------------------------------

// The folder itself, or the error "unknown path".
runtime::Result<std::filesystem::path> config_dir(const std::optional<std::filesystem::path>& folder);
// The folder + "runtime" (installed Zundra executors and their record).
runtime::Result<std::filesystem::path> runtime_dir(const std::optional<std::filesystem::path>& folder);
// The folder + "zundra-executor-credentials.json".
runtime::Result<std::filesystem::path> credentials_path(const std::optional<std::filesystem::path>& folder);
// The folder + "node-config.json".
runtime::Result<std::filesystem::path> preferences_path(const std::optional<std::filesystem::path>& folder);

template <AppHandle App>
runtime::Result<std::filesystem::path> config_dir(const App& app) {
  return config_dir(app.config_dir);
}
template <AppHandle App>
runtime::Result<std::filesystem::path> runtime_dir(const App& app) {
  return runtime_dir(app.config_dir);
}
template <AppHandle App>
runtime::Result<std::filesystem::path> credentials_path(const App& app) {
  return credentials_path(app.config_dir);
}
template <AppHandle App>
runtime::Result<std::filesystem::path> preferences_path(const App& app) {
  return preferences_path(app.config_dir);
}

// ---- preferences --------------------------------------------------------------------------------

inline constexpr std::string_view default_schema = "vesk.run.node.config.v1";
// The relay service's WebSocket endpoint and the companion service's origin (build settings).
std::string_view default_relay_url();
std::string_view default_zundra_url();

// The saved preferences. Members carry their JSON key names; JSON has them in this order.
struct NodePreferences {
  std::string schema{default_schema};
  std::string relayUrl{default_relay_url()};
  std::string zundraUrl{default_zundra_url()};
  std::string deviceName;
  std::vector<std::string> models;
  std::vector<std::string> installedModels;
  bool launchAtLogin = false;
  bool resumeZundraProjects = false;

  friend bool operator==(const NodePreferences&, const NodePreferences&) = default;
};

// Trims every entry (Unicode white space), drops the empty ones, sorts by bytes, removes
// duplicates.
std::vector<std::string> normalized_strings(std::vector<std::string> values);

// In place: both URLs trimmed and stripped of every trailing "/", the device name trimmed, both
// model lists normalized. Schema and flags stay.
void normalize(NodePreferences& prefs);

// Checks the scheme (the text before the first "://", compared exactly with the allowed names),
// that a host follows, and that plain "ws" is used only with a loopback host (localhost,
// 127.0.0.0/8, ::1): over plain ws the node would send the user's bearer token in the clear.
// Errors: "{label} URL must use {a} or {b}", "{label} URL must name a host",
// "{label} URL must use wss unless its host is localhost, 127.0.0.0/8 or ::1".
runtime::Result<void> validate_url(std::string_view url, std::span<const std::string_view> schemes,
                                   std::string_view label);
runtime::Result<void> validate_url(std::string_view url, std::initializer_list<std::string_view> schemes,
                                   std::string_view label);

// The file reader: the bytes of "node-config.json" (object or array form; only white space after
// the value).
runtime::Result<NodePreferences> read_preferences_file(std::string_view bytes);

// The argument reader (the `config` argument of save_node_config, already parsed), found by
// runtime::json::read. A longer array than eight fails with
// "invalid length {n}, expected fewer elements in array".
runtime::Result<void> read_json(runtime::json::Value& in, NodePreferences& out, const runtime::json::Context& cx);

// The reply writer (compact through runtime::json::compact_text) and, in the indented style, the
// file writer: all eight keys in declaration order.
const runtime::json::Record<NodePreferences>& json_record(std::type_identity<NodePreferences>);

// The file's text: indented JSON, no line end after the closing brace.
std::string preferences_file_text(const NodePreferences& prefs);

// Never fails: any problem (no folder, no file, unreadable, unparsable, another schema) gives the
// defaults. The result is normalized; its URLs are not validated. Never writes.
NodePreferences load_preferences(const std::optional<std::filesystem::path>& folder);

// Sets the schema, normalizes, validates the relay URL ("Relay", ws/wss) and then the Zundra URL
// ("Zundra", http/https), and writes the file through atomic_write_private. Returns the record
// as stored.
runtime::Result<NodePreferences> save_preferences(const std::optional<std::filesystem::path>& folder,
                                                  NodePreferences prefs);

template <AppHandle App>
NodePreferences load_preferences(const App& app) {
  return load_preferences(app.config_dir);
}
template <AppHandle App>
runtime::Result<NodePreferences> save_preferences(const App& app, NodePreferences prefs) {
  return save_preferences(app.config_dir, std::move(prefs));
}

// ---- private files ------------------------------------------------------------------------------

// Writes `bytes` to `target` whole: creates the parent folders, writes a temporary file beside it
// (the target's extension replaced by "tmp-{pid}-{nanoseconds}", created exclusively with mode
// 0600), flushes it to disk, renames it over the target and sets the target's mode to 0600. On a
// failure the temporary file is removed (unless its creation failed: then it is not ours) and the
// operating system's error returned; a reader sees the whole old or the whole new content.
// A target that already is what the write would leave (see holds_private) is left as it is: a
// start that changes nothing waits for no disk.
runtime::Result<void> atomic_write_private(const std::filesystem::path& target, std::string_view bytes);

// Whether `target` is a regular file of this user (not a link, one name only) with mode 0600 and
// exactly `bytes` as its content. Any doubt (unreadable, another kind of file) answers false.
bool holds_private(const std::filesystem::path& target, std::string_view bytes);

// The temporary path atomic_write_private uses for `target` at this moment.
std::filesystem::path private_temp_path(const std::filesystem::path& target);

namespace detail {
// atomic_write_private with a given temporary path (tests choose it).
runtime::Result<void> atomic_write_private_via(const std::filesystem::path& target, std::string_view bytes,
                                               const std::filesystem::path& temp);
}  // namespace detail

// ---- device id ----------------------------------------------------------------------------------

// The host name as the device id uses it: `raw` when it was read and is valid UTF-8, else
// "unknown".
std::string device_host_name(std::optional<std::string_view> raw);

// The id from "device-id" (trimmed), or a new "node-{host}-{nanoseconds in lower-case hex}" stored
// there (failures to store are ignored). Without a folder: "node-{host}", nothing stored. `clock`
// gives the nanoseconds.
std::string load_or_create_device_id(const std::optional<std::filesystem::path>& folder,
                                     std::optional<std::string_view> host_name,
                                     const runtime::Clock& clock = *runtime::system_clock());

}  // namespace config

// ---- the two file functions of the library root -----------------------------------------------

// The account session file: the folder + "auth.json", or "unknown path".
runtime::Result<std::filesystem::path> token_path(const std::optional<std::filesystem::path>& folder);
template <config::AppHandle App>
runtime::Result<std::filesystem::path> token_path(const App& app) {
  return token_path(app.config_dir);
}

// The device id (see config::load_or_create_device_id) with this machine's host name. Never fails.
std::string load_or_create_device_id(const std::optional<std::filesystem::path>& folder);
template <config::AppHandle App>
std::string load_or_create_device_id(const App& app) {
  return load_or_create_device_id(app.config_dir);
}
