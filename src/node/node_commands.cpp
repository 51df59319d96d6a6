/*
 * Maps a command name from the page to a function and turns its result, error or exception into
 * one JSON reply. `dispatch_command` looks the name up in `kCommands`; a row with a `main` body is
 * run on the spot, a row with a `task` body is spawned on `app.executor` through
 * `run_task_command`. Bodies with arguments build an `Args` over the JSON text, take their keys
 * one by one and answer with the first error before doing any work. The work itself is done by the
 * node, config, deviceauth, zivodov and zundra functions, which share state through the `App`
 * handed along; nothing is kept here between calls.
 */
#include "node/node_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "deviceauth/deviceauth.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"
#include "zivodov/discovery.hpp"
#include "zundra/zundra.hpp"

namespace node {

namespace {

namespace json = runtime::json;

// The arguments of one call, taken by key. Views `text`, which must outlive it.
class Args {
public:
  // A parse failure cannot be returned from here, so it is stored and reported by the first key
  // that is taken. With the text `{` sent to start_node, the reply names `deviceName`, the first
  // key that command asks for, although the fault lies in the whole text.
  Args(std::string_view command, std::string_view text) : command_(command) {
    auto doc = json::Document::parse(text);
    if (!doc) {
      parse_error_ = std::string(json::strip_position(doc.error().message()));
      return;
    }
    if (auto end = doc->finish(); !end) {
      parse_error_ = std::string(json::strip_position(end.error().message()));
      return;
    }
    // Reached only when both `parse` and `finish` succeeded, so after construction exactly one of
    // `doc_` and `parse_error_` is set.
    doc_.emplace(std::move(*doc));
  }
  // Deleting the copy also leaves no implicit move, so the pointers `find` hands out stay inside
  // the `doc_` of this one object.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Fails on unparsable text, a missing key or a value that cannot be read as `T`. A top level
  // that is not an object counts as a missing key: `[]` sent to device_auth_poll gives "command
  // device_auth_poll missing required key deviceCode" as the reason.
  template <class T>
  runtime::Result<T> required(std::string_view key) {
    if (parse_error_) return invalid(key, *parse_error_);
    json::Value* v = find(key);
    if (!v) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
    T out{};
    if (auto r = json::read(out, *v, doc_->context()); !r)
      return invalid(key, json::strip_position(r.error().message()));
    return out;
  }

  // Absent and null both give none.
  template <class T>
  runtime::Result<std::optional<T>> optional(std::string_view key) {
    if (parse_error_) return invalid(key, *parse_error_);
    json::Value* v = find(key);
    // Success with an empty inner optional. Callers test the outer result for an error and pass
    // the inner one on as "not given".
    if (!v) return std::optional<T>{};
    std::optional<T> out;
    if (auto r = json::read(out, *v, doc_->context()); !r)
      return invalid(key, json::strip_position(r.error().message()));
    return out;
  }

private:
  // The last member of that key wins, as in the free-form value the page sent.
  json::Value* find(std::string_view key) {
    // Both callers have already returned on a parse error, so in practice this turns away a top
    // level that is not an object.
    if (!doc_ || !doc_->root().is_object()) return nullptr;
    json::Value* found = nullptr;
    // No break on a match: for `{"interval":5,"interval":9}` the loop passes the 5 and returns the
    // 9.
    for (auto& m : doc_->root().as_object())
      if (m.key == key) found = &m.value;
    return found;
  }

  // Returning the unexpected part alone lets both templates use it, since it converts to a
  // `Result` of whichever type they return.
  std::unexpected<runtime::Error> invalid(std::string_view key, std::string_view reason) const {
    return runtime::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
  }

  // A view as well: the name must outlive this object. The callers pass string literals.
  std::string_view command_;
  std::optional<json::Document> doc_;
  std::optional<std::string> parse_error_;
};

CommandReply null_reply() { return CommandReply::value("null"); }

template <class T>
CommandReply value_reply(const T& v) {
  return CommandReply::value(json::compact_text(v));
}

// Only the message reaches the page; the error's kind is dropped here.
CommandReply error_reply(const runtime::Error& e) { return CommandReply::error(e.message()); }

// A `Result<void>` has no value to write, so its success is sent as `null`; the `if constexpr`
// keeps `*r` from being compiled for that case.
template <class T>
CommandReply json_reply(const runtime::Result<T>& r) {
  if (!r) return error_reply(r.error());
  if constexpr (std::is_void_v<T>) return null_reply();
  else return value_reply(*r);
}

// ---- main-thread commands ----------------------------------------------------------------------

CommandReply cmd_sign_out(const App& app, std::string_view) {
  // `token_path` gives a result that may itself be an error; it is handed over unchecked, so
  // `sign_out` has to deal with both cases.
  return json_reply(deviceauth::sign_out(token_path(app)));
}

CommandReply cmd_auth_status(const App& app, std::string_view) {
  return value_reply(deviceauth::auth_status(token_path(app), app.account.clock->now()));
}

// Closes the gate and answers at once without waiting for the active job. The node's loops go on,
// so `node_running` stays true; stop_node is the command that ends them.
CommandReply cmd_drain_node(const App& app, std::string_view) {
  drain_node(app);
  return null_reply();
}

// Reopens the gate only; it does not start a node whose loops have ended.
CommandReply cmd_resume_node(const App& app, std::string_view) {
  resume_node(app);
  return null_reply();
}

// The flag is set while a start is being prepared and cleared in `run_node` after both loops have
// ended, so it can still read true for a while after stop_node has answered.
CommandReply cmd_node_running(const App& app, std::string_view) { return value_reply(node_running(app)); }

CommandReply cmd_load_node_config(const App& app, std::string_view) {
  return value_reply(config::load_preferences(app));
}

CommandReply cmd_save_node_config(const App& app, std::string_view text) {
  Args args("save_node_config", text);
  auto prefs = args.required<config::NodePreferences>("config");
  if (!prefs) return error_reply(prefs.error());
  auto saved = config::save_preferences(app, std::move(*prefs));
  if (!saved) return error_reply(saved.error());
  // The configuration stays written even when the credential file cannot follow.
  if (auto refreshed = zundra::refresh_credential_inventory(app); !refreshed) return error_reply(refreshed.error());
  // Sends back what was stored rather than what the page sent, because saving can change it, for
  // instance by normalizing the relay URL.
  return value_reply(*saved);
}

// The pause is cleared before the request is raised, so that a reader that sees the request does
// not still find the old pause. The reply means that the flags are set, not that a restart has
// taken place.
CommandReply cmd_restart_zundra_executor(const App& app, std::string_view) {
  app.supervisor.paused_after_failure().store(false);
  app.supervisor.restart_requested().store(true);
  return null_reply();
}

CommandReply cmd_zundra_diagnostics(const App& app, std::string_view) {
  return value_reply(app.supervisor.diagnostics());
}

// ---- task commands -------------------------------------------------------------------------

runtime::Task<CommandReply> cmd_device_auth_start(App app, std::string) {
  auto result = co_await deviceauth::device_auth_start(app.account);
  co_return json_reply(result);
}

// Task bodies take `App` and the text by value: they go on after the dispatcher has returned, and
// `args` views `text`, which therefore has to live in the coroutine's own frame.
runtime::Task<CommandReply> cmd_device_auth_poll(App app, std::string text) {
  Args args("device_auth_poll", text);
  auto code = args.required<std::string>("deviceCode");
  if (!code) co_return error_reply(code.error());
  auto interval = args.required<std::uint64_t>("interval");
  if (!interval) co_return error_reply(interval.error());
  auto expires_in = args.required<std::uint64_t>("expiresIn");
  if (!expires_in) co_return error_reply(expires_in.error());
  // Named, not a temporary of the co_await expression: g++ 12 miscompiles capturing lambdas there.
  deviceauth::TokenPathFn session_path = [app] { return token_path(app); };
  auto reply = co_await deviceauth::device_auth_poll(std::move(*code), *interval, *expires_in, std::move(session_path),
                                                     app.account);
  co_return json_reply(reply);
}

// The reply comes once the node has been launched as a separate task, not when it ends. A missing
// or null `relayUrl` is replaced by the default relay URL further down; an empty string counts as
// given and is not replaced.
runtime::Task<CommandReply> cmd_start_node(App app, std::string text) {
  Args args("start_node", text);
  auto device_name = args.required<std::string>("deviceName");
  if (!device_name) co_return error_reply(device_name.error());
  auto models = args.required<std::vector<std::string>>("models");
  if (!models) co_return error_reply(models.error());
  auto relay_url = args.optional<std::string>("relayUrl");
  if (!relay_url) co_return error_reply(relay_url.error());
  auto result = co_await start_node(app, std::move(*device_name), std::move(*models), std::move(*relay_url));
  co_return json_reply(result);
}

// The reply can take as long as the current job, since `stop_node` first waits for the gate's
// permit and only then signals the loops to stop.
runtime::Task<CommandReply> cmd_stop_node(App app, std::string) {
  co_await stop_node(app);
  co_return null_reply();
}

runtime::Task<CommandReply> cmd_discover_models(App app, std::string) {
  auto result = co_await zivodov::discover_models(zivodov::Engine::of(app.engine));
  co_return json_reply(result);
}

// A command whose only argument is one string, handed to `call`.
template <class R>
runtime::Task<CommandReply> one_string_command(std::string_view command, std::string_view key,
                                               runtime::Task<runtime::Result<R>> (*call)(core::Services, std::string),
                                               App app, std::string text) {
  // `command` and `key` are kept as views in the coroutine frame, so callers must pass text that
  // outlives the task, such as literals.
  Args args(command, text);
  auto value = args.required<std::string>(key);
  if (!value) co_return error_reply(value.error());
  auto result = co_await call(std::move(app), std::move(*value));
  co_return json_reply(result);
}

// An ordinary function, not a coroutine: `app` and `text` are moved into the frame of the returned
// task, so nothing refers to this call after it returns.
runtime::Task<CommandReply> cmd_zundra_projects(App app, std::string text) {
  return one_string_command("zundra_projects", "baseUrl", zundra::zundra_projects, std::move(app), std::move(text));
}

runtime::Task<CommandReply> cmd_zundra_pairings(App app, std::string text) {
  return one_string_command("zundra_pairings", "baseUrl", zundra::zundra_pairings, std::move(app), std::move(text));
}

runtime::Task<CommandReply> cmd_pair_zundra_project(App app, std::string text) {
  Args args("pair_zundra_project", text);
  auto base_url = args.required<std::string>("baseUrl");
  if (!base_url) co_return error_reply(base_url.error());
  auto project_id = args.required<std::string>("projectId");
  if (!project_id) co_return error_reply(project_id.error());
  auto project_title = args.required<std::string>("projectTitle");
  if (!project_title) co_return error_reply(project_title.error());
  auto device_name = args.required<std::string>("deviceName");
  if (!device_name) co_return error_reply(device_name.error());
  // Taken as free-form JSON, so no particular shape is demanded here, unlike the string arguments
  // above.
  auto capabilities = args.required<nlohmann::json>("capabilities");
  if (!capabilities) co_return error_reply(capabilities.error());
  auto result = co_await zundra::pair_zundra_project(app, std::move(*base_url), std::move(*project_id),
                                                     std::move(*project_title), std::move(*device_name),
                                                     std::move(*capabilities));
  co_return json_reply(result);
}

runtime::Task<CommandReply> cmd_set_zundra_pairing_status(App app, std::string text) {
  Args args("set_zundra_pairing_status", text);
  auto pairing_id = args.required<std::string>("pairingId");
  if (!pairing_id) co_return error_reply(pairing_id.error());
  auto status = args.required<std::string>("status");
  if (!status) co_return error_reply(status.error());
  auto result = co_await zundra::set_zundra_pairing_status(app, std::move(*pairing_id), std::move(*status));
  co_return json_reply(result);
}

runtime::Task<CommandReply> cmd_unpair_zundra_project(App app, std::string text) {
  return one_string_command("unpair_zundra_project", "pairingId", zundra::unpair_zundra_project, std::move(app),
                            std::move(text));
}

runtime::Task<CommandReply> cmd_refresh_zundra_activity(App app, std::string text) {
  return one_string_command("refresh_zundra_activity", "baseUrl", zundra::refresh_zundra_activity, std::move(app),
                            std::move(text));
}

// ---- the table ---------------------------------------------------------------------------------

using MainBody = CommandReply (*)(const App&, std::string_view);
using TaskBody = runtime::Task<CommandReply> (*)(App, std::string);

// Each row must set exactly one of the two bodies. The dispatcher tests `main` and otherwise calls
// `task` without a null check.
struct Command {
  std::string_view name;
  MainBody main = nullptr;  // runs inside the dispatcher
  TaskBody task = nullptr;  // runs as a task on the async run time
};

// Change the size together with the rows: too many rows fail to compile, but too few leave entries
// with an empty name and no body, which a lookup of an empty name would find. The name in a row
// and the one its body gives to `Args` are separate literals, so a rename has to touch both.
constexpr std::array<Command, 20> kCommands = {{
    {"sign_out", cmd_sign_out},
    {"auth_status", cmd_auth_status},
    {"device_auth_start", nullptr, cmd_device_auth_start},
    {"device_auth_poll", nullptr, cmd_device_auth_poll},
    {"start_node", nullptr, cmd_start_node},
    {"stop_node", nullptr, cmd_stop_node},
    {"drain_node", cmd_drain_node},
    {"resume_node", cmd_resume_node},
    {"node_running", cmd_node_running},
    {"load_node_config", cmd_load_node_config},
    {"save_node_config", cmd_save_node_config},
    {"discover_models", nullptr, cmd_discover_models},
    {"zundra_projects", nullptr, cmd_zundra_projects},
    {"zundra_pairings", nullptr, cmd_zundra_pairings},
    {"pair_zundra_project", nullptr, cmd_pair_zundra_project},
    {"set_zundra_pairing_status", nullptr, cmd_set_zundra_pairing_status},
    {"unpair_zundra_project", nullptr, cmd_unpair_zundra_project},
    {"refresh_zundra_activity", nullptr, cmd_refresh_zundra_activity},
    {"restart_zundra_executor", cmd_restart_zundra_executor},
    {"zundra_diagnostics", cmd_zundra_diagnostics},
}};

// The pointer leads into the static table and stays valid for the whole run; null means that the
// name is unknown.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Rethrows to find out the type. `e` must not be null, which holds for both callers: one is inside
// a catch block, the other has tested it.
CommandReply reply_of_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return CommandReply::error(ex.what());
  } catch (...) {
    return CommandReply::error("command failed");
  }
}

// A task command from its start to its one reply, also when its body throws.
runtime::Task<void> run_task_command(TaskBody body, App app, std::string args, Resolver resolve) {
  std::exception_ptr failure;
  CommandReply reply;
  try {
    reply = co_await body(std::move(app), std::move(args));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reply = reply_of_exception(failure);
  // Outside the try on purpose: if `resolve` itself threw inside it, the catch would lead to a
  // second call for the same command.
  resolve(std::move(reply));
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

bool dispatch_command(const App& app, std::string_view name, std::string_view args_json, Resolver resolve) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->main) {
    CommandReply reply;
    try {
      reply = command->main(app, args_json);
    } catch (...) {
      reply = reply_of_exception(std::current_exception());
    }
    // Also kept out of the try, so that a throwing `resolve` is not called again with an error
    // reply.
    resolve(std::move(reply));
    return true;
  }
  // `args_json` is only a view of the caller's text, so it is copied before the task outlives this
  // call.
  runtime::spawn_detached(app.executor,
                          run_task_command(command->task, app, std::string(args_json), std::move(resolve)));
  return true;
}

bool dispatch_command_value(const App& app, std::string_view name, const nlohmann::json& args, Resolver resolve) {
  // Checked first so that an unknown name does not cost writing the arguments out as text.
  if (!is_command(name)) return false;
  // The text made by `compact` lives until this call returns. That is enough: a main-thread body
  // has finished by then and a task has its own copy.
  return dispatch_command(app, name, std::string_view(json::compact(args)), std::move(resolve));
}

}  // namespace node
