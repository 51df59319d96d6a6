// Environment variables changed for one test and put back as they were at the end.
//
//   test_support::ScopedEnv env("XDG_CONFIG_HOME", folder.string());
//   env.unset("HOME");
//
// setenv is not safe while other threads read the environment: change it before starting threads
// that read it, and let the guard go only after they have stopped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ScopedEnv {
public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it for std::nullopt.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  // Puts every variable back as it was before this guard first changed it.
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for std::nullopt.
  void set(const std::string& name, const std::optional<std::string>& value);
  void unset(const std::string& name) { set(name, std::nullopt); }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first values, in order
};

}  // namespace test_support
