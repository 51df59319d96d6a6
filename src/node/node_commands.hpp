// The page's 20 commands: one dispatcher the shell's bridge hands every call to.
//
// Nine commands run to their end inside the dispatcher, on the calling (main) thread: sign_out,
// auth_status, drain_node, resume_node, node_running, load_node_config, save_node_config,
// zundra_diagnostics, restart_zundra_executor. The other eleven are moved into a task on the async
// run time and answer when the task ends.
//
// Replies are one JSON value as text; an error is rejected with the error text as a JSON string.
// Arguments are taken by key before a command's body runs; a missing key or a value of the wrong
// type is answered with "invalid args `{key}` for command `{name}`: {reason}".
#pragma once

#include <string>
#include <string_view>

#include "node/node_lifecycle.hpp"
#include "core/shell.hpp"

namespace node {

// Handles one page call with its argument object as JSON text. Returns false, without calling
// `resolve`, when `name` is none of the 20 commands (compared exactly); the bridge then rejects the
// call with `command_not_found(name)`. Otherwise returns true and `resolve` is called exactly once:
// before the return for main-thread commands, later from a worker thread for task commands.
bool dispatch_command(const App& app, std::string_view name, std::string_view args_json, Resolver resolve);

// The same with the argument object as a free-form value (written back to text first).
bool dispatch_command_value(const App& app, std::string_view name, const nlohmann::json& args, Resolver resolve);

// "Command {} not found".
std::string command_not_found(std::string_view name);

// Whether `name` is one of the 20 commands.
bool is_command(std::string_view name);

}  // namespace node
