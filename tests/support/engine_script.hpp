// A fake engine whose variables a test may change between runs while the node's threads run.
//
// The program is a small wrapper that reads the variables from a file and then starts the fake,
// so a test changes a file, never its own environment (which the node's workers read
// concurrently). Variables that stay the same for a whole test go through the engine's
// environment changes instead (zivodov::Engine::set_env).
//
//   test_support::EngineScript script(dir, VESK_SOURCE_DIR "/tests/fakes/engine_generate");
//   engine.set_program(script.program().string());
//   script.set("FAKE_GEN_EXIT", "3");   // the next run exits 3
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace test_support {

class EngineScript {
public:
  EngineScript(const std::filesystem::path& dir, const std::filesystem::path& fake)
      : wrapper_(dir / "engine-wrapper"), vars_(dir / "engine-vars.sh") {
    std::filesystem::create_directories(dir);
    write_vars();
    std::ofstream(wrapper_) << "#!/bin/sh\n. " << quoted(vars_.string()) << "\nexec " << quoted(fake.string())
                            << " \"$@\"\n";
    std::filesystem::permissions(wrapper_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& program() const noexcept { return wrapper_; }

  // Takes effect from the next run on.
  void set(const std::string& name, const std::string& value) {
    values_[name] = value;
    write_vars();
  }
  void unset(const std::string& name) {
    values_.erase(name);
    write_vars();
  }

private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Replaced whole, so that a run never reads half a file.
  void write_vars() {
    const auto next = vars_.string() + ".next";
    {
      std::ofstream out(next, std::ios::trunc);
      for (const auto& [name, value] : values_) out << "export " << name << "=" << quoted(value) << "\n";
    }
    std::filesystem::rename(next, vars_);
  }

  std::filesystem::path wrapper_, vars_;
  std::map<std::string, std::string> values_;
};

}  // namespace test_support
