// The command and event bridge between the page shown in the window and the backend.
//
// Protocol, as the page sees it
// -----------------------------
// Before any script of the document runs, the shell injects (into the top frame of its own
// origin only) one global object:
//
//   window.__VESK__ = {
//     invoke(cmd: string, args?: object): Promise<any>
//         Calls a backend command or a shell call by name with one JSON object of arguments
//         (default {}). Resolves with the command's JSON reply (null for commands that return
//         nothing). Rejects with the error text as a plain string, e.g.
//         "Command sign_outt not found" or "node already running".
//
//     transformCallback(fn: (event) => void, once?: boolean): number
//         Registers fn in the page and returns its numeric handler id, for
//         invoke("plugin:event|listen", {event, target: {kind: "Any"}, handler: id}).
//
//     listen(event: string, fn: (event) => void): Promise<() => Promise<void>>
//         Convenience: transformCallback + "plugin:event|listen"; resolves with a function that
//         unsubscribes ("plugin:event|unlisten" and drops the handler).
//   }
//
// Calls accepted by the bridge: the program's 20 commands (see kCommandNames) and these shell
// calls; anything else is rejected with "Command {} not found" and never reaches the backend.
//
//   "plugin:event|listen"        {event: string, target: {kind: "Any"}, handler: number}
//                                -> listener id (number). The handler then receives every event
//                                   of that name emitted while it is subscribed.
//   "plugin:event|unlisten"      {event: string, eventId: number} -> null
//   "plugin:opener|open_url"     {url: string} -> null; only http:, https:, mailto: and tel: URLs
//                                   are handed to the system's URL handler, others are refused
//                                   with "URL scheme not allowed: {url}".
//   "plugin:autostart|is_enabled"  {} -> bool (whether the login autostart entry exists)
//   "plugin:autostart|enable"      {} -> null (writes the entry that starts "--background")
//   "plugin:autostart|disable"     {} -> null (removes the entry if present)
//
// Events: the backend may emit from any thread; each emission is delivered once to the handlers
// subscribed at that moment, as
//
//   fn({event: "node:status", id: <listener id>, payload: {...the event's JSON object...}})
//
// Events are never queued: an event emitted while no handler of its name is subscribed is lost
// (a page that subscribes late fetches the current state with commands). A page load drops every
// subscription.
//
// Wire format under the global (the page never needs it): the shell's message handler "vesk"
// (reply-capable) exists only in a script world of the shell's own (kBridgeWorld), where a second
// injected script, again in the top frame only, holds the per-process token. The page's script
// hands that world one end of a MessageChannel through window.postMessage at document start; the
// world takes the first such hand-over whose source is its own window and no other. Each call
// goes as {id, call: JSON text of {cmd, args}} over the channel; the world posts
//   {"token": <per-process secret>, "cmd": string, "args": object}
// to the handler and hands back {id, reply} where reply is
//   {"ok": true, "value": <reply>}  or  {"ok": false, "error": "<text>"}.
// So the page never sees the token, and a subframe (even a same-origin about:blank one) has
// neither the handler nor the channel. Replies from commands that run as tasks are completed on
// the main thread. Events are delivered by the shell evaluating
// window.__VESK__.__event(handlerId, {event, id, payload}) in the page's world.
// A message is accepted only while the window shows the app's own origin (kAppOrigin), carrying
// the token.
//
// Every asset is served with this content security policy, so the page must not use inline
// scripts, eval or remote resources:
//   default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:;
//   font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none';
//   form-action 'none'; frame-src 'none'; frame-ancestors 'none'
// Links with target "_blank" (or clicked with Ctrl/Shift) to http:, https:, mailto: or tel:
// open in the system's handler; the window itself never leaves the app's origin.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The custom URL scheme that serves the compiled-in assets, and the page's origin.
inline constexpr std::string_view kAppScheme = "vesk";
inline constexpr std::string_view kAppOrigin = "vesk://localhost";
inline constexpr std::string_view kAppStartUrl = "vesk://localhost/index.html";

// The name of the WebKit script message handler, and the script world it lives in.
inline constexpr std::string_view kMessageHandler = "vesk";
inline constexpr std::string_view kBridgeWorld = "vesk-bridge";

// The backend commands the page may call.
inline constexpr std::array<std::string_view, 20> kCommandNames = {
    "sign_out",
    "auth_status",
    "device_auth_start",
    "device_auth_poll",
    "start_node",
    "stop_node",
    "drain_node",
    "resume_node",
    "node_running",
    "load_node_config",
    "save_node_config",
    "discover_models",
    "zundra_projects",
    "zundra_pairings",
    "pair_zundra_project",
    "set_zundra_pairing_status",
    "unpair_zundra_project",
    "refresh_zundra_activity",
    "restart_zundra_executor",
    "zundra_diagnostics",
};

// The shell's own calls.
inline constexpr std::array<std::string_view, 6> kShellCalls = {
    "plugin:event|listen",         "plugin:event|unlisten",   "plugin:opener|open_url",
    "plugin:autostart|is_enabled", "plugin:autostart|enable", "plugin:autostart|disable",
};

bool is_backend_command(std::string_view name);
bool is_shell_call(std::string_view name);

// Whether the opener may hand this URL to the system handler: http, https, mailto and tel only
// (scheme compared ignoring ASCII case), with something after the scheme.
bool opener_url_allowed(std::string_view url);

// The script injected into the page's world of the top frame at document start: window.__VESK__.
std::string bridge_page_script();

// The script injected into the bridge's own world (kBridgeWorld) of the top frame at document
// start; `token` is the per-process secret the bridge checks on every message.
std::string bridge_world_script(std::string_view token);

// The content security policy sent with every asset.
std::string_view content_security_policy();

}  // namespace shell
