/*
 * Decides which calls and URLs the bridge lets through, and builds the two scripts that carry a
 * call from the page to the shell. The page's script numbers each call and sends it over a message
 * channel; the script in the other world adds the token, posts the call to the native handler and
 * returns the reply under the same number. Both scripts are templates whose @...@ marks are filled
 * in on each request, and both must get the same world name, or the hand-over of the channel is
 * not recognised.
 */
#include "shell/bridge.hpp"

#include <algorithm>

namespace shell {

bool is_backend_command(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

bool is_shell_call(std::string_view name) {
  return std::find(kShellCalls.begin(), kShellCalls.end(), name) != kShellCalls.end();
}

bool opener_url_allowed(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 >= url.size()) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
  return scheme == "mailto" || scheme == "tel";
}

std::string_view content_security_policy() {
  // base-uri, form-action and frame-ancestors do not fall back to default-src, so they have to be
  // named. The header quotes this text; change both together.
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";
}

namespace {

// The search goes on behind the inserted value, so a value that contains the key is not expanded
// again. The key must not be empty, or the loop would not end.
void replace_all(std::string& script, std::string_view key, std::string_view value) {
  for (std::size_t at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size()))
    script.replace(at, key.size(), value);
}

}  // namespace

// A call waits in `pending` until the reply with its id settles it; a reply that is not valid JSON
// rejects it with "bridge error". listen registers its callback before it subscribes, so an event
// that arrives before the listener id is known still finds it, and drops it again if subscribing
// fails. Unsubscribing drops the callback first, so nothing is delivered while the shell is being
// told. A once handler is removed before it runs, so an event raised inside it cannot run it
// twice.
std::string bridge_page_script() {
  std::string script = R"JS((() => {
  "use strict";
  if (window !== window.top || window.__VESK__) return;
  // The other end goes to the bridge's own world of this frame; only this script holds this one.
  const channel = new MessageChannel();
  const port = channel.port1;
  const pending = new Map();
  let nextCall = 1;
  port.onmessage = (e) => {
    const m = e.data;
    const call = m && pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    let r = null;
    try { r = typeof m.reply === "string" ? JSON.parse(m.reply) : m.reply; } catch (err) { r = null; }
    if (r && r.ok === true) call.resolve(r.value === undefined ? null : r.value);
    else call.reject(r && typeof r.error === "string" ? r.error : "bridge error");
  };
  window.postMessage({ "@WORLD@": "connect" }, "*", [channel.port2]);
  const callbacks = new Map();
  let nextCallback = 1;
  function invoke(cmd, args) {
    const text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      port.postMessage({ id, call: text });
    });
  }
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }
  async function listen(event, fn) {
    const handler = transformCallback(fn, false);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
    } catch (e) {
      callbacks.delete(handler);
      throw e;
    }
    return async () => {
      callbacks.delete(handler);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  }
  function deliver(handler, event) {
    const entry = callbacks.get(handler);
    if (!entry) return;
    if (entry.once) callbacks.delete(handler);
    try { entry.fn(event); } catch (e) { console.error(e); }
  }
  Object.defineProperty(window, "__VESK__", {
    value: Object.freeze({ invoke, transformCallback, listen, __event: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  replace_all(script, "@WORLD@", kBridgeWorld);
  return script;
}

// The token goes unescaped into a quoted JavaScript string, so it must hold no quote, backslash or
// line break. Only the first hand-over with exactly one port connects. After that, each message
// with a numeric id gets an answer: a call that does not parse to an object is refused here
// without reaching the handler, and a rejection by the handler becomes an ok: false reply, so the
// page's promise does not hang on it.
std::string bridge_world_script(std::string_view token) {
  std::string script = R"JS((() => {
  "use strict";
  if (window !== window.top) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  let connected = false;
  function refused(text) { return JSON.stringify({ ok: false, error: text }); }
  // The page's script hands over its channel first, at document start; a hand-over from any other
  // window (a subframe posting to this one) or any later one is ignored.
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== window || !data || data["@WORLD@"] !== "connect") return;
    event.stopImmediatePropagation();
    if (connected || event.ports.length !== 1) return;
    connected = true;
    const port = event.ports[0];
    port.onmessage = (e) => {
      const m = e.data;
      if (!m || typeof m.id !== "number") return;
      const answer = (reply) => port.postMessage({ id: m.id, reply });
      let call;
      try { call = JSON.parse(m.call); } catch (err) { return answer(refused("call refused")); }
      if (!call || typeof call !== "object") return answer(refused("call refused"));
      const message = JSON.stringify({ token, cmd: call.cmd, args: call.args });
      handler.postMessage(message).then(answer, (error) => answer(refused(String(error))));
    };
  });
})();
)JS";
  replace_all(script, "@TOKEN@", token);
  // The handler name stands behind a dot as a property name, so it must be a valid JavaScript
  // identifier. The world name stands inside quotes and may contain a hyphen.
  replace_all(script, "@HANDLER@", kMessageHandler);
  replace_all(script, "@WORLD@", kBridgeWorld);
  return script;
}

}  // namespace shell
