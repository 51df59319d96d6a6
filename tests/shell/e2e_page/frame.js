// Runs inside a same-origin about:blank frame of the bridge test page (see fromFrame in e2e.js).
(async () => {
  const token = window.parent.__frameToken;
  const call = JSON.stringify({ cmd: "auth_status", args: {} });
  const result = {};
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.vesk) {
    try {
      const reply = await handlers.vesk.postMessage(JSON.stringify({ token, cmd: "auth_status", args: {} }));
      result.handler = JSON.parse(reply);
    } catch (error) {
      result.handler = { error: String(error) };
    }
  } else {
    result.handler = "unreachable";
  }
  // The frame hands the top window a channel the way the top frame's bridge hands its own.
  const channel = new MessageChannel();
  result.channel = await new Promise((resolve) => {
    channel.port1.onmessage = (e) => resolve("answered " + JSON.stringify(e.data));
    setTimeout(() => resolve("ignored"), 1500);
    window.parent.postMessage({ "vesk-bridge": "connect" }, "*", [channel.port2]);
    channel.port1.postMessage({ id: 1, call });
  });
  window.parent.__frameDone(result);
})();
