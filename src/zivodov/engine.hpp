// Finding and running the local engine program "vesk.run".
#pragma once

#include "runtime/async.hpp"
#include "runtime/process.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zivodov {

// ZIVODOV_BIN trimmed of white space; nothing when unset, not valid text or blank.
std::optional<std::string> configured_vesk_run_binary();

// The fixed places the engine is looked for, in order (two, or four when HOME is set and not
// empty: a blank HOME would make the last two relative to the current folder).
std::vector<std::string> common_vesk_run_paths();

// The engine's path: ZIVODOV_BIN, a fixed place holding a regular file, `which`, the login
// shell's `command -v`, else the bare name "vesk.run". Never fails; nothing is cached.
runtime::Task<std::string> resolve_vesk_run_binary();

// One engine run with both output streams collected whole. Only a failure to start the child is an
// error (with the operating system's error number kept); the exit status is the caller's to judge.
runtime::Task<std::expected<runtime::process::Output, runtime::process::SpawnError>> vesk_run_output(
    std::vector<std::string> arguments);

// The time a lookup command (`which`, the login shell) may take before it is killed and skipped
// (10 s by default).
void set_lookup_time_limit(std::chrono::milliseconds limit);

// True only when the engine started with these arguments and exited with code 0.
runtime::Task<bool> command_supports(std::vector<std::string> arguments);

}  // namespace zivodov
