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
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//") &&
                                                    url.size() > colon + 3;
  return scheme == "mailto" || scheme == "tel";
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";
}

std::string bridge_script(std::string_view token) {
  std::string script = R"JS((() => {
  "use strict";
  if (window !== window.top || window.__VESK__) return;
  const token = "@TOKEN@";
  const port = window.webkit.messageHandlers.@HANDLER@;
  const callbacks = new Map();
  let nextCallback = 1;
  function invoke(cmd, args) {
    const message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    return port.postMessage(message).then((reply) => {
      const r = typeof reply === "string" ? JSON.parse(reply) : reply;
      if (r && r.ok === true) return r.value === undefined ? null : r.value;
      throw r && typeof r.error === "string" ? r.error : "bridge error";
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
  auto replace = [&](std::string_view key, std::string_view value) {
    std::size_t at = script.find(key);
    script.replace(at, key.size(), value);
  };
  replace("@TOKEN@", token);
  replace("@HANDLER@", kMessageHandler);
  return script;
}

}  // namespace shell
