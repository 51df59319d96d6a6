// What the browser scenarios share: the built page served the way the shell's asset scheme
// serves it, Debian's Chromium driven by playwright-core, and a page with the mock bridge.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installMockBridge } from "./mock-bridge.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.resolve(process.env.VESK_FRONTEND_DIST || path.join(here, "..", "..", "dist"));

// The policy the shell sends with every asset, so a page that breaks it fails here first.
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

// Every file of the build under its path; any other path is answered with the document.
export async function serveDist() {
  if (!existsSync(path.join(distDir, "index.html"))) throw new Error(`no built page in ${distDir}`);
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.join(distDir, path.normalize(urlPath));
    let body;
    let type;
    if (file.startsWith(distDir + path.sep) && existsSync(file) && !urlPath.endsWith("/")) {
      body = await readFile(file).catch(() => undefined);
      type = TYPES[path.extname(file)] || "application/octet-stream";
    }
    if (body === undefined) {
      body = await readFile(path.join(distDir, "index.html"));
      type = TYPES[".html"];
    }
    res.writeHead(200, { "Content-Type": type, "Content-Security-Policy": CSP });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  return "/usr/bin/chromium";
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export const T0 = Date.UTC(2026, 11, 29, 12, 0, 0);

// A fresh page with its own mock bridge and a paused clock at T0; nothing has loaded yet.
export async function openConsole(browser, origin, scenario = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  // The installed clock runs until paused; pausing a minute later is always in its future.
  await page.clock.install({ time: T0 - 60_000 });
  await page.clock.pauseAt(T0);
  const replies = { load_node_config: { value: preferences() }, ...(scenario.replies || {}) };
  await page.addInitScript(installMockBridge, { ...scenario, replies });
  await page.goto(`${origin}${scenario.path || "/index.html"}`);
  const mock = {
    calls: (cmd) => page.evaluate((c) => window.__mock.callsOf(c), cmd),
    waitForCalls: (cmd, count = 1) => page.evaluate(([c, n]) => window.__mock.waitForCalls(c, n), [cmd, count]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]),
    setReply: (cmd, reply) => page.evaluate(([c, r]) => window.__mock.setReply(c, r), [cmd, reply]),
    settle: (cmd, outcome) => page.evaluate(([c, o]) => window.__mock.settle(c, o), [cmd, outcome]),
    problems: () => page.evaluate(() => window.__mock.problems),
  };
  // The page is ready once it has subscribed to all seven events and asked for its state.
  await mock.waitForCalls("plugin:event|listen", 7);
  await mock.waitForCalls("auth_status");
  return { page, context, mock, errors, close: () => context.close() };
}

export function signedInScenario(extra = {}) {
  return {
    ...extra,
    replies: { auth_status: { value: { signed_in: true } }, ...(extra.replies || {}) },
  };
}

export function preferences(overrides = {}) {
  return {
    schema: "vesk.run.node.config.v1",
    relayUrl: "wss://relay.test/agent",
    zundraUrl: "https://zundra.test",
    deviceName: "",
    models: [],
    installedModels: [],
    launchAtLogin: false,
    resumeZundraProjects: false,
    ...overrides,
  };
}

// Waits until the page's pending tasks have run (React renders and runs its effects in
// message-channel tasks, which the fake clock does not hold back).
export async function settleTasks(page, hops = 3) {
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    }
  }, hops);
}

// Moves the page's clock forward in small steps until the command has been called `count`
// times; the page's own timers fire as they would, and the calls carry their clock time.
export async function runUntilCalled(page, mock, cmd, count = 1, stepMs = 10, limitMs = 5000) {
  for (let spent = 0; ; spent += stepMs) {
    const calls = await mock.calls(cmd);
    if (calls.length >= count) return calls;
    if (spent >= limitMs) throw new Error(`${cmd} was called ${calls.length} times, expected ${count}`);
    await page.clock.runFor(stepMs);
  }
}

// Lets the start-up save happen, so that a scenario starts from a quiet page.
export async function settleStartupSave(page, mock) {
  await runUntilCalled(page, mock, "save_node_config", 1, 50);
}
