// Plug-in programs: executables named "vesk-..." found on PATH and in the user's and the system's
// usual program folders, asked for their manifest with "manifest --json".
//
// Nothing is cached: every call searches and asks again, so a plug-in installed or removed while
// the node runs is seen at the next inventory and the next tool run.
#pragma once

#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins {

struct ManifestCommand {
  std::string name;
};

// What a plug-in prints for "manifest --json".
struct PluginManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::optional<std::string> description;
  std::vector<ManifestCommand> commands;
  std::vector<std::string> capabilities;
};

// The manifest read from a plug-in's whole standard output (white space may follow it, nothing else).
runtime::Result<PluginManifest> decode_manifest(std::string_view text);

// Whether a file name can be a plug-in: valid UTF-8, starts with "vesk-", is not the node's own
// program name "vesk-run-node".
bool is_plugin_file_name(std::string_view name);

// The name of the environment variable that overrides a plug-in's program: "-" becomes "_", then the
// whole name is upper-cased with the full Unicode mapping ("vesk-image-tools" ->
// "VESK_IMAGE_TOOLS_BIN", "vesk-straße" -> "VESK_STRASSE_BIN").
std::string plugin_path_variable(std::string_view plugin_name);

// Candidate plug-in files, first of each file name wins, in folder order: PATH, $HOME/.local/bin,
// $HOME/bin, /opt/homebrew/bin, /usr/local/bin. The node's own program is never one. Blocking;
// never fails (unreadable folders and entries are left out).
std::vector<std::filesystem::path> executable_candidates();

// How long a manifest query may take; a program still running then is killed with its group.
inline constexpr std::chrono::seconds manifest_time_limit{3};

// Asks one candidate for its manifest. Nothing when it cannot be started, does not end in time,
// does not exit with 0, prints no valid manifest or a blank name.
runtime::Task<std::optional<protocol::PluginCapability>> manifest_for(
    std::filesystem::path candidate, std::chrono::steady_clock::duration limit = manifest_time_limit);

// Every candidate with a valid manifest, in candidate order, asked one after another. This is the
// "plugins" list of the node's inventory. Never fails.
runtime::Task<std::vector<protocol::PluginCapability>> discover_plugins();

// The program to start for a plug-in: its "{}_BIN" variable (trimmed) when set and not blank, else the
// first candidate of that exact file name, else the bare name (looked up in PATH at start). Names
// that are no plug-in file name (or hold a "/") are refused before any variable is read.
runtime::Result<std::string> resolve_plugin_binary(std::string_view plugin_name);

}  // namespace plugins
