// Finding and running the local engine program "vesk.run".
//
// Everything that shapes an engine run lives in one value, `Engine`, built once at start-up from
// the environment and handed to each operation: the configured program, the places it is looked
// for, the time limits of the runs that only ask questions, the environment changes of every
// engine child and the work folder of engine jobs.
//
//   auto engine = std::make_shared<const zivodov::Engine>(zivodov::Engine::from_environment());
//   auto out = co_await zivodov::vesk_run_output(*engine, {"--version"});
#pragma once

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/process.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivodov {

class Engine {
public:
  // A value sets the variable, nullopt removes it (as in runtime::process::Spec::env).
  using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Reads one variable; nullptr when unset.
  using Lookup = std::function<const char*(const char*)>;

  // Built-in defaults: no configured program, no HOME, the default shell, no environment changes,
  // the work folder in the system temporary folder.
  Engine() = default;

  // The engine as the environment describes it: ZIVODOV_BIN, HOME, SHELL and
  // ZIVODOV_NODE_KEEP_FAILED_ASR, read through `lookup` (the process environment by default).
  static Engine from_environment(const Lookup& lookup = {});

  // `*engine`, or the built-in defaults when there is none.
  static const Engine& of(const std::shared_ptr<const Engine>& engine);

  // The configured program (ZIVODOV_BIN): trimmed of white space; nothing when unset, not valid
  // text or blank.
  const std::optional<std::string>& program() const noexcept { return program_; }
  Engine& set_program(std::optional<std::string> raw);

  // HOME as given (the last two fixed places depend on it); SHELL when it is valid text.
  const std::optional<std::string>& home() const noexcept { return home_; }
  Engine& set_home(std::optional<std::string> home);
  const std::optional<std::string>& shell() const noexcept { return shell_; }
  Engine& set_shell(std::optional<std::string> shell);

  // How long a lookup command (`which`, the login shell) may take before it is killed and
  // skipped (10 s).
  std::chrono::milliseconds lookup_time_limit() const noexcept { return lookup_limit_; }
  Engine& set_lookup_time_limit(std::chrono::milliseconds limit);
  // How long one inventory run may take (10 s).
  std::chrono::milliseconds probe_time_limit() const noexcept { return probe_limit_; }
  Engine& set_probe_time_limit(std::chrono::milliseconds limit);
  // How long the "--help" probe of an image job may take before it counts as "no" (30 s).
  std::chrono::milliseconds help_probe_time_limit() const noexcept { return help_probe_limit_; }
  Engine& set_help_probe_time_limit(std::chrono::milliseconds limit);
  // How long a model pull preflight may take before it is reported as not started (5 minutes).
  std::chrono::milliseconds preflight_time_limit() const noexcept { return preflight_limit_; }
  Engine& set_preflight_time_limit(std::chrono::milliseconds limit);

  // Environment changes of every child started for the engine (lookups included), applied over
  // the node's own environment in order.
  const EnvChanges& env() const noexcept { return env_; }
  Engine& set_env(std::string name, std::optional<std::string> value);
  // Appends the changes to a child's specification.
  void apply_env(runtime::process::Spec& spec) const;

  // Whether a failed transcription keeps its work folder (ZIVODOV_NODE_KEEP_FAILED_ASR is "1").
  bool keep_failed_asr() const noexcept { return keep_failed_asr_; }
  Engine& set_keep_failed_asr(bool keep);

  // The folder engine jobs work in; nothing means the node's work folder in the system temporary
  // folder (runtime::work_root).
  const std::optional<std::filesystem::path>& work_root() const noexcept { return work_root_; }
  Engine& set_work_root(std::optional<std::filesystem::path> root);
  // A checked folder below the work folder (runtime::work_subdir's rules and texts).
  runtime::Result<std::filesystem::path> work_subdir(std::initializer_list<std::string_view> parts) const;

private:
  std::optional<std::string> program_;
  std::optional<std::string> home_;
  std::optional<std::string> shell_;
  std::chrono::milliseconds lookup_limit_{10000};
  std::chrono::milliseconds probe_limit_{10000};
  std::chrono::milliseconds help_probe_limit_{30000};
  std::chrono::milliseconds preflight_limit_{300000};
  EnvChanges env_;
  bool keep_failed_asr_ = false;
  std::optional<std::filesystem::path> work_root_;
};

// The engine's configured program (`Engine::program`).
std::optional<std::string> configured_vesk_run_binary(const Engine& engine);

// The fixed places the engine is looked for, in order (two, or four when HOME is set and not
// empty: a blank HOME would make the last two relative to the current folder).
std::vector<std::string> common_vesk_run_paths(const Engine& engine);

// The engine's path: the configured program, a fixed place holding a regular file, `which`, the
// login shell's `command -v`, else the bare name "vesk.run". Never fails; nothing is cached.
runtime::Task<std::string> resolve_vesk_run_binary(const Engine& engine);

// A specification of one engine child: the resolved program, `arguments` and the engine's
// environment changes.
runtime::Task<runtime::process::Spec> engine_spec(const Engine& engine, std::vector<std::string> arguments);

// One engine run with both output streams collected whole. Only a failure to start the child (kind
// not_found when the program is missing) or to read its output is an error; the exit status is the
// caller's to judge.
runtime::Task<runtime::Result<runtime::process::Output>> vesk_run_output(const Engine& engine,
                                                                         std::vector<std::string> arguments);

// True only when the engine started with these arguments and exited with code 0.
runtime::Task<bool> command_supports(const Engine& engine, std::vector<std::string> arguments);

}  // namespace zivodov
