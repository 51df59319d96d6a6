// A stand-in for the desktop shell's bridge object, installed into the page before its scripts
// run. It offers what the shell injects (invoke, transformCallback, listen and the event entry
// point), refuses what the shell refuses, and records every call so that a test can check what
// the page sent. The function is serialized into the page: it must use nothing from outside.
export function installMockBridge(scenario) {
  const COMMANDS = {
    sign_out: [],
    auth_status: [],
    device_auth_start: [],
    device_auth_poll: [["deviceCode", "string"], ["interval", "number"], ["expiresIn", "number"]],
    start_node: [["deviceName", "string"], ["models", "array"]],
    stop_node: [],
    drain_node: [],
    resume_node: [],
    node_running: [],
    load_node_config: [],
    save_node_config: [["config", "object"]],
    discover_models: [],
    zundra_projects: [["baseUrl", "string"]],
    zundra_pairings: [["baseUrl", "string"]],
    pair_zundra_project: [
      ["baseUrl", "string"],
      ["projectId", "string"],
      ["projectTitle", "string"],
      ["deviceName", "string"],
      ["capabilities", "any"],
    ],
    set_zundra_pairing_status: [["pairingId", "string"], ["status", "string"]],
    unpair_zundra_project: [["pairingId", "string"]],
    refresh_zundra_activity: [["baseUrl", "string"]],
    restart_zundra_executor: [],
    zundra_diagnostics: [],
    "plugin:event|listen": [["event", "string"], ["target", "object"], ["handler", "number"]],
    "plugin:event|unlisten": [["event", "string"], ["eventId", "number"]],
    "plugin:opener|open_url": [["url", "string"]],
    "plugin:autostart|is_enabled": [],
    "plugin:autostart|enable": [],
    "plugin:autostart|disable": [],
  };
  // The harness supplies the stored configuration (load_node_config) with each scenario.
  const defaults = {
    auth_status: { value: { signed_in: false } },
    node_running: { value: false },
    "plugin:autostart|is_enabled": { value: false },
    zundra_projects: { value: { projects: [] } },
    zundra_pairings: { value: { local: [], remote: {} } },
    refresh_zundra_activity: { value: { activities: [] } },
    zundra_diagnostics: { value: [] },
    discover_models: { value: { installedModels: [], capabilityModels: [] } },
  };
  const replies = Object.assign({}, defaults, scenario.replies || {});

  const calls = [];
  const waiters = [];
  const deferred = {}; // command -> queue of {resolve, reject}
  const callbacks = new Map();
  const subscriptions = new Map(); // listener id -> {event, handler}
  let nextCallback = 1;
  let nextListener = 1;
  const problems = [];

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const typeOf = (value) => (Array.isArray(value) ? "array" : value === null ? "null" : typeof value);
  const countOf = (cmd) => calls.filter((c) => c.cmd === cmd).length;

  function notify() {
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (countOf(waiters[i].cmd) >= waiters[i].count) {
        waiters[i].resolve(calls.filter((c) => c.cmd === waiters[i].cmd));
        waiters.splice(i, 1);
      }
    }
  }

  function checkArgs(cmd, args) {
    for (const [key, type] of COMMANDS[cmd]) {
      if (!(key in args)) return `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
      if (type !== "any" && typeOf(args[key]) !== type) {
        return `invalid args \`${key}\` for command \`${cmd}\`: invalid type: ${typeOf(args[key])}, expected ${type}`;
      }
    }
    if (cmd === "plugin:event|listen") {
      if (args.target.kind !== "Any") return "listen target must be {kind: Any}";
      if (!callbacks.has(args.handler)) return `unknown handler ${args.handler}`;
    }
    return undefined;
  }

  function answer(cmd, args) {
    if (cmd === "plugin:event|listen") {
      const id = nextListener++;
      subscriptions.set(id, { event: args.event, handler: args.handler });
      return Promise.resolve(id);
    }
    if (cmd === "plugin:event|unlisten") {
      subscriptions.delete(args.eventId);
      return Promise.resolve(null);
    }
    if (cmd === "save_node_config" && !replies[cmd]) return Promise.resolve(copy(args.config));
    const reply = replies[cmd];
    if (reply && reply.defer) {
      return new Promise((resolve, reject) => {
        (deferred[cmd] = deferred[cmd] || []).push({ resolve, reject });
      });
    }
    if (reply && reply.sequence) {
      const step = reply.sequence[Math.min(countOf(cmd) - 1, reply.sequence.length - 1)];
      return "error" in step ? Promise.reject(step.error) : Promise.resolve(copy(step.value));
    }
    if (reply && "error" in reply) return Promise.reject(reply.error);
    return Promise.resolve(reply ? copy(reply.value) : null);
  }

  window.__VESK__ = {
    invoke(cmd, args) {
      const given = args === undefined ? {} : args;
      calls.push({ cmd, args: copy(given), at: Date.now() });
      notify();
      if (!(cmd in COMMANDS)) return Promise.reject(`Command ${cmd} not found`);
      if (typeOf(given) !== "object") return Promise.reject(`invalid args for command \`${cmd}\``);
      const problem = checkArgs(cmd, given);
      if (problem) {
        problems.push(problem);
        return Promise.reject(problem);
      }
      return answer(cmd, given);
    },
    transformCallback(fn, once) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once: once === true });
      return id;
    },
    async listen(event, fn) {
      const handler = this.transformCallback(fn);
      const eventId = await this.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
      return async () => {
        await this.invoke("plugin:event|unlisten", { event, eventId });
        callbacks.delete(handler);
      };
    },
    __event(handlerId, message) {
      const entry = callbacks.get(handlerId);
      if (!entry) return;
      if (entry.once) callbacks.delete(handlerId);
      entry.fn(message);
    },
  };

  window.__mock = {
    calls,
    problems,
    callsOf: (cmd) => copy(calls.filter((c) => c.cmd === cmd)),
    waitForCalls: (cmd, count) =>
      new Promise((resolve) => {
        waiters.push({ cmd, count, resolve: (list) => resolve(copy(list)) });
        notify();
      }),
    subscribed: () => [...subscriptions.values()].map((s) => s.event),
    emit(event, payload) {
      let delivered = 0;
      for (const [id, s] of subscriptions) {
        if (s.event === event) {
          window.__VESK__.__event(s.handler, { event, id, payload: copy(payload) });
          delivered++;
        }
      }
      return delivered;
    },
    setReply(cmd, reply) {
      replies[cmd] = reply;
    },
    pending: (cmd) => (deferred[cmd] || []).length,
    settle(cmd, outcome) {
      const next = (deferred[cmd] || []).shift();
      if (!next) throw new Error(`no pending call of ${cmd}`);
      if ("error" in outcome) next.reject(outcome.error);
      else next.resolve(copy(outcome.value));
    },
  };
}
