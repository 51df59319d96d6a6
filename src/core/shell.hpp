// The seam between the backend and the desktop shell.
//
// Backend code (lifecycle, commands, agent, supervisor) reaches the window and the page only
// through `core::Shell`; it never includes GTK. The desktop shell implements it with the real
// window and webview; tests pass a recorder (tests/support/shell_recorder.hpp).
//
// The command bridge goes the other way: the shell hands each page call to
// `node::dispatch_command` (node/node_commands.hpp) with a `Resolver` that carries the one reply back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

class Shell {
public:
  virtual ~Shell() = default;

  // Delivers event `name` (e.g. "node:status") to the page with `payload`, one complete JSON value
  // as compact text. Callable from any thread; must not block on the page. Returns false when the
  // event could not be delivered; every emitter ignores that (events are not queued or repeated).
  virtual bool emit(std::string_view name, std::string_view payload) = 0;

  // Shows the window "main" and gives it the input focus. Any thread; false when there is no
  // window or the request failed.
  virtual bool show_main_window() = 0;

  // Hides the window "main". Any thread; false when there is no window or the request failed.
  virtual bool hide_main_window() = 0;
};

// Writes `payload` as compact JSON (the program's writer: sorted keys, invalid UTF-8 replaced)
// and emits it. Never throws; the result is Shell::emit's.
bool emit_json(Shell& shell, std::string_view name, const nlohmann::json& payload) noexcept;

// Emits "node:log" {"level": level, "message": message}, the page's log line ("info", "warn",
// "error"). Never throws; the result is Shell::emit's.
bool emit_log(Shell& shell, std::string_view level, std::string_view message) noexcept;

// The one reply of a page call: `ok` true resolves the call with `json`, false rejects it with
// `json`. Both carry one complete JSON value as text; an error is a JSON string with the error text.
struct CommandReply {
  bool ok = true;
  std::string json = "null";

  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply error(std::string_view text);  // JSON-quotes `text`
  friend bool operator==(const CommandReply&, const CommandReply&) = default;
};

// Carries the reply back to the page. Called exactly once per handled call, from the main thread
// (main-thread commands) or from a worker thread (task commands).
using Resolver = std::function<void(CommandReply)>;

}  // namespace core
