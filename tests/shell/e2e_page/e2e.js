// Drives every bridge call once and reports each result as a console line
// "vesk-e2e <step> <json>", which the end-to-end test reads from the program's output.
const bridge = window.__VESK__;
const out = document.getElementById("log");
function report(step, value) {
  const line = "vesk-e2e " + step + " " + JSON.stringify(value);
  out.textContent += line + "\n";
  console.log(line);
}
async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (error) {
    return { error };
  }
}

// Whether the shell's message handler is reachable from the page world of `win`.
function rawHandler(win) {
  const handlers = win.webkit && win.webkit.messageHandlers;
  return handlers && handlers.vesk ? "reachable" : "unreachable";
}

// A same-origin about:blank frame runs frame.js, which tries every way into the bridge that the
// frame has (the handler itself with the token, if the page could learn it, and the channel the
// top frame's bridge uses), and reports what answered.
function fromFrame(token) {
  return new Promise((resolve) => {
    window.__frameToken = token || "";
    window.__frameDone = resolve;
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const script = frame.contentDocument.createElement("script");
    script.src = "/frame.js";
    frame.contentDocument.head.appendChild(script);
    setTimeout(() => resolve("frame.js did not run"), 10000);
  });
}

async function main() {
  report("bridge", typeof bridge === "object" && typeof bridge.invoke === "function");
  report("auth_status", await settle(bridge.invoke("auth_status", {})));
  report("node_running", await settle(bridge.invoke("node_running")));
  report("unknown", await settle(bridge.invoke("Auth_status", {})));
  report("not-allowed", await settle(bridge.invoke("plugin:shell|execute", { program: "sh" })));
  // The shell's message handler lives in a script world of its own: the page cannot post to it.
  report("page-handler", rawHandler(window));
  // Nor can it learn the token by watching what the bridge serializes.
  let learned = null;
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && typeof value === "object" && typeof value.token === "string") learned = value.token;
    return stringify.call(this, value, ...rest);
  };
  await bridge.invoke("node_running");
  JSON.stringify = stringify;
  report("token-hidden", learned === null);
  report("iframe", await fromFrame(learned));
  // The content security policy sent with the page forbids evaluating strings as code.
  report("eval-blocked", (() => { try { eval("1"); return false; } catch (e) { return true; } })());
  report("bad-args", await settle(bridge.invoke("plugin:event|listen", { event: 5 })));

  // An event emitted by a command reaches the subscribed handler, with its listener id.
  let gotEvent;
  const event = new Promise((resolve) => (gotEvent = resolve));
  const unlisten = await bridge.listen("node:zundra-status", (e) => gotEvent(e));
  const drained = await settle(bridge.invoke("drain_node"));
  report("drain_node", drained);
  const got = await event;
  report("event", { event: got.event, idType: typeof got.id, phase: got.payload.phase });
  report("resume_node", await settle(bridge.invoke("resume_node")));
  report("unlisten", await settle(unlisten()));

  report("open-https", await settle(bridge.invoke("plugin:opener|open_url", { url: "https://example.com/opened" })));
  report("open-file", await settle(bridge.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })));
  report("open-js", await settle(bridge.invoke("plugin:opener|open_url", { url: "javascript:alert(1)" })));

  report("autostart-before", await settle(bridge.invoke("plugin:autostart|is_enabled")));
  report("autostart-enable", await settle(bridge.invoke("plugin:autostart|enable")));
  report("autostart-after", await settle(bridge.invoke("plugin:autostart|is_enabled")));

  report("window-open", window.open("https://example.com/from-window-open") === null);
  document.getElementById("blank").click();
  document.getElementById("inpage").click();
  // A plain click on an outside link does not take the window away from the app.
  await bridge.invoke("node_running");
  report("done", location.href);
}

main().catch((error) => report("failed", String(error)));
