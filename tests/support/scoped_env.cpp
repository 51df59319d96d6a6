/*
 * Changes environment variables through one helper and remembers what each held before.
 */
#include "support/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>

namespace test_support {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const bool seen = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  // Only the first change saves a value: after "one" and then "two", the destructor must restore
  // the original, not "one".
  if (!seen) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  put(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

}  // namespace test_support
