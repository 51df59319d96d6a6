// The services handle: what the node gives every module that works for it, built once by the
// composition root (node::run) and handed down by value. Cheap to copy; copies share the shell,
// the clocks and the engine.
//
// `node::App` is a `core::Services` with the node's own state added; the relay agent, the Zundra
// client and the Zundra supervisor take a `core::Services` (an App passes as one), so that none of
// them depends on the node. Tests fill in the members they need: a recording shell, a
// runtime::ManualClock, a loopback account service with a test CA, a private configuration folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "runtime/clock.hpp"
#include "runtime/http.hpp"

namespace zivodov {
class Engine;
}

namespace core {

// The account service's origin ("https://" and its domain, no trailing "/"), and its domain
// (build settings).
inline constexpr std::string_view kAccountBaseUrl = VESK_ACCOUNT_BASE_URL;
inline constexpr std::string_view kAccountDomain = VESK_ACCOUNT_DOMAIN;

// Where and how the account service is reached, and which clock the session checks read
// (deviceauth::AccountService is this record).
struct AccountService {
  std::string base_url = std::string(kAccountBaseUrl);
  std::string domain = std::string(kAccountDomain);
  // Trust anchors and time-outs (30 s connect, 60 s without a byte).
  runtime::http::ClientOptions http;
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

struct Services {
  // The window and the page; set by the composition root before the first call.
  std::shared_ptr<Shell> shell;
  // The time source of waits, intervals and deadlines.
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  // The account service every sign-in and session renewal talks to.
  AccountService account;
  // Trust anchors and time-outs of the Zundra service's client (tests pass their test CA).
  runtime::http::ClientOptions zundra_http;
  // The engine every job, probe and inventory runs (the composition root builds it from the
  // environment); none means the built-in defaults (`zivodov::Engine::of`).
  std::shared_ptr<const zivodov::Engine> engine;
  // The per-user application configuration folder (config::find_config_dir()); none when no
  // configuration home exists.
  std::optional<std::filesystem::path> config_dir;
};

}  // namespace core
