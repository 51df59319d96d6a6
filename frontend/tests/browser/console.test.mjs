// Scenarios of the page in headless Chromium against the built page and the mock bridge. Time
// is the page's fake clock: saves and timers fire only when a test moves it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser,
  openConsole,
  preferences,
  runUntilCalled,
  serveDist,
  settleStartupSave,
  settleTasks,
  signedInScenario,
} from "./harness.mjs";

let browser;
let server;
before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page, runs the scenario body and always closes it; page errors (a broken content
// security policy among them) fail the scenario.
async function withConsole(scenario, body) {
  const c = await openConsole(browser, server.origin, scenario);
  try {
    await body(c);
    assert.deepEqual(c.errors, [], "the page reported errors");
    assert.deepEqual(await c.mock.problems(), [], "the page sent calls the bridge refuses");
  } finally {
    await c.close();
  }
}

// Polls a condition that the page reaches by itself (a reply rendered, an event handled).
async function eventually(check, limitMs = 15000) {
  const start = Date.now();
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() - start > limitMs) throw e;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

const button = (page, name) => page.getByRole("button", { name, exact: true });
const headerButtons = (page) =>
  page.locator(".header-actions button").evaluateAll((els) => els.map((b) => [b.textContent || b.title, b.disabled]));
const tab = (page, name) => page.locator("nav.tabs button", { hasText: name }).click();

async function signedInConsole(scenario, body) {
  await withConsole(signedInScenario(scenario), async (c) => {
    await c.page.locator("nav.tabs").waitFor();
    await settleStartupSave(c.page, c.mock);
    await body(c);
  });
}

describe("start-up", { concurrency: 4 }, () => {
  const cases = [
    { name: "autostart entry overrides a false file value", entry: { value: true }, file: false, saved: true },
    { name: "missing entry overrides a true file value", entry: { value: false }, file: true, saved: false },
    { name: "a failed query keeps the file value", entry: { error: "no autostart" }, file: true, saved: true },
  ];
  for (const { name, entry, file, saved } of cases) {
    test(name, () =>
      withConsole(
        signedInScenario({
          replies: {
            "plugin:autostart|is_enabled": entry,
            load_node_config: { value: preferences({ launchAtLogin: file, deviceName: "rig" }) },
          },
        }),
        async ({ page, mock }) => {
          const [query] = await mock.waitForCalls("plugin:autostart|is_enabled");
          await tab(page, "Settings");
          await page.locator('input[value="rig"]').waitFor();
          await settleTasks(page); // the save is scheduled before the clock moves
          const saves = await runUntilCalled(page, mock, "save_node_config");
          assert.equal(saves[0].at - query.at, 250);
          assert.deepEqual(saves[0].args, { config: preferences({ launchAtLogin: saved, deviceName: "rig" }) });
          await page.clock.runFor(2000);
          assert.equal((await mock.calls("save_node_config")).length, 1);
          assert.equal(await page.getByLabel("Launch Node at login").isChecked(), saved);
          assert.deepEqual(
            (await mock.calls("plugin:event|listen")).map((c) => c.args.event).sort(),
            [
              "node:activity",
              "node:activity-snapshot",
              "node:job",
              "node:log",
              "node:status",
              "node:zundra-runtime",
              "node:zundra-status",
            ],
          );
        },
      ),
    );
  }

  test("a path outside the page is answered with the document", () =>
    withConsole({ path: "/some/deep/route?x=1" }, async ({ page }) => {
      await page.getByRole("heading", { name: "Sign in to this Node" }).waitFor();
      assert.equal(await page.title(), "vesk.run node");
    }));

  test("a failed load saves nothing until the user edits", () =>
    withConsole(signedInScenario({ replies: { load_node_config: { error: "disk on fire" } } }), async ({ page, mock }) => {
      await mock.waitForCalls("load_node_config");
      await page.locator("nav.tabs").waitFor();
      await page.clock.runFor(2000);
      assert.equal((await mock.calls("save_node_config")).length, 0);
      await tab(page, "Settings");
      await page.getByLabel("Device name").fill("edited");
      const [save] = await runUntilCalled(page, mock, "save_node_config");
      assert.equal(save.args.config.deviceName, "edited");
    }));
});

describe("saving", { concurrency: 4 }, () => {
  test("a typing burst saves once, 250 ms after the last letter, with the final text", () =>
    signedInConsole({}, async ({ page, mock }) => {
      await tab(page, "Settings");
      const field = page.getByLabel("Device name");
      await field.click();
      for (const letter of "rig-7") {
        await page.keyboard.type(letter);
        await page.clock.runFor(100);
      }
      await page.clock.runFor(149);
      assert.equal((await mock.calls("save_node_config")).length, 1, "only the start-up save so far");
      await page.clock.runFor(1);
      const saves = await mock.calls("save_node_config");
      assert.equal(saves.length, 2);
      assert.equal(saves[1].args.config.deviceName, "rig-7");
      assert.equal(await field.inputValue(), "rig-7");
    }));

  test("a failed save becomes a log entry", () =>
    signedInConsole({}, async ({ page, mock }) => {
      await mock.setReply("save_node_config", { error: "Relay URL must use ws or wss" });
      await tab(page, "Settings");
      await page.getByLabel("Relay URL").fill("http://relay.test");
      await runUntilCalled(page, mock, "save_node_config", 2);
      await page.locator("summary", { hasText: "Diagnostics" }).click();
      await page.locator(".diagnostics pre", { hasText: "error: Relay URL must use ws or wss" }).waitFor();
    }));

  test("a refused save is shown in Settings until the next save succeeds", () =>
    signedInConsole({}, async ({ page, mock }) => {
      await mock.setReply("save_node_config", { error: "Relay URL is not a valid URL" });
      await tab(page, "Settings");
      const notice = page.locator(".settings-view .notice.error");
      assert.equal(await notice.count(), 0);
      await page.getByLabel("Relay URL").fill("not a url");
      await runUntilCalled(page, mock, "save_node_config", 2);
      await notice.filter({ hasText: "Settings not saved: Relay URL is not a valid URL" }).waitFor();
      assert.equal(await page.getByLabel("Relay URL").inputValue(), "not a url");
      // Still shown after leaving the view and coming back.
      await tab(page, "Activity");
      await tab(page, "Settings");
      await notice.waitFor();
      // A save that succeeds clears it; the log keeps the refusal.
      await mock.setReply("save_node_config", null);
      await page.getByLabel("Relay URL").fill("wss://relay.test/agent");
      await runUntilCalled(page, mock, "save_node_config", 3);
      await notice.waitFor({ state: "detached" });
      await page.locator("summary", { hasText: "Diagnostics" }).click();
      await page.locator(".diagnostics pre", { hasText: "error: Relay URL is not a valid URL" }).waitFor();
    }));

  // The projects and the activity carry the user's session to the Zundra origin: they are
  // fetched again only once the field has rested for the save delay on a usable origin, whether
  // or not the save was accepted.
  const urlCases = [
    { name: "a valid new origin reloads once, after its save", typed: "https://zundra2.test", reload: true },
    { name: "an origin with a path does not reload", typed: "https://zundra2.test/app", reload: false },
    { name: "a refused save still reloads", typed: "https://zundra2.test", reload: true, saveError: "nope" },
  ];
  for (const { name, typed, reload, saveError } of urlCases) {
    test(name, () =>
      signedInConsole({}, async ({ page, mock }) => {
        await mock.waitForCalls("zundra_projects");
        await mock.waitForCalls("refresh_zundra_activity");
        if (saveError) await mock.setReply("save_node_config", { error: saveError });
        await tab(page, "Settings");
        const field = page.getByLabel("Zundra URL");
        await field.fill("");
        for (const letter of typed) {
          await page.keyboard.type(letter);
          await page.clock.runFor(100);
        }
        assert.equal((await mock.calls("zundra_projects")).length, 1, "no reload while typing");
        await runUntilCalled(page, mock, "save_node_config", 2);
        if (reload) {
          const [, projects] = await runUntilCalled(page, mock, "zundra_projects", 2);
          const [, pairings] = await runUntilCalled(page, mock, "zundra_pairings", 2);
          const [, activity] = await runUntilCalled(page, mock, "refresh_zundra_activity", 2);
          for (const call of [projects, pairings, activity]) assert.deepEqual(call.args, { baseUrl: typed });
        }
        await page.clock.runFor(1000);
        assert.equal((await mock.calls("zundra_projects")).length, reload ? 2 : 1);
        assert.equal((await mock.calls("refresh_zundra_activity")).length, reload ? 2 : 1);
        assert.equal(await field.inputValue(), typed);
      }),
    );
  }
});

test("a refused start-up save still loads the projects and the activity", () =>
  withConsole(signedInScenario({ replies: { save_node_config: { error: "disk full" } } }), async ({ page, mock }) => {
    await page.locator("nav.tabs").waitFor();
    await settleStartupSave(page, mock);
    const [projects] = await runUntilCalled(page, mock, "zundra_projects");
    const [activity] = await runUntilCalled(page, mock, "refresh_zundra_activity");
    for (const call of [projects, activity]) assert.deepEqual(call.args, { baseUrl: "https://zundra.test" });
  }));

test("an empty or unsaved Zundra URL sends nothing to any origin", () =>
  signedInConsole({}, async ({ page, mock }) => {
    await mock.waitForCalls("zundra_projects");
    await tab(page, "Settings");
    await page.getByLabel("Zundra URL").fill("https://zundra.test/x");
    await tab(page, "Activity");
    await button(page, "Refresh activity").click();
    await tab(page, "Projects");
    await button(page, "Refresh projects").click();
    await tab(page, "Settings");
    await page.getByLabel("Zundra URL").fill("");
    await runUntilCalled(page, mock, "save_node_config", 2);
    await tab(page, "Projects");
    await button(page, "Refresh projects").click();
    await page.clock.runFor(1000);
    assert.equal((await mock.calls("zundra_projects")).length, 1);
    assert.equal((await mock.calls("zundra_pairings")).length, 1);
    assert.equal((await mock.calls("refresh_zundra_activity")).length, 1);
  }));

describe("sign-in", { concurrency: 4 }, () => {
  const start = (complete) => ({
    device_code: "dev-123",
    user_code: "WXYZ-1234",
    verification_uri: "https://account.test/device",
    verification_uri_complete: complete,
    interval: 5,
    expires_in: 600,
  });
  const opened = [
    ["https://account.test/device?user_code=WXYZ-1234", "https://account.test/device?user_code=WXYZ-1234"],
    [null, "https://account.test/device"],
    ["", "https://account.test/device"],
  ];
  for (const [complete, expected] of opened) {
    test(`complete verification address ${JSON.stringify(complete)} opens ${expected}`, () =>
      withConsole(
        { replies: { device_auth_start: { value: start(complete) }, device_auth_poll: { defer: true } } },
        async ({ page, mock }) => {
          await button(page, "Sign in with account.vesk.run").click();
          await page.locator(".device-auth").waitFor();
          assert.equal(await page.locator(".device-auth p").textContent(), "account.vesk.run/device");
          assert.equal(await page.locator(".device-auth .user-code").textContent(), "WXYZ-1234");
          const [open] = await mock.waitForCalls("plugin:opener|open_url");
          assert.deepEqual(open.args, { url: expected });
          const [poll] = await mock.waitForCalls("device_auth_poll");
          assert.deepEqual(poll.args, { deviceCode: "dev-123", interval: 5, expiresIn: 600 });
          await button(page, "Open account.vesk.run").click();
          const opens = await mock.waitForCalls("plugin:opener|open_url", 2);
          assert.deepEqual(opens[1].args, { url: expected });
          await mock.settle("device_auth_poll", { value: null });
          await page.locator("nav.tabs").waitFor();
          assert.equal(await button(page, "Start Node").isEnabled(), true);
        },
      ));
  }

  test("a failed poll returns to the signed-out screen with its text", () =>
    withConsole(
      {
        replies: {
          device_auth_start: { value: start(null) },
          device_auth_poll: { error: "device code expired before it was approved" },
        },
      },
      async ({ page }) => {
        await button(page, "Sign in with account.vesk.run").click();
        await page.locator(".signed-out .auth-error", { hasText: "device code expired before it was approved" }).waitFor();
        await eventually(async () => assert.equal(await button(page, "Sign in with account.vesk.run").isEnabled(), true));
      },
    ));

  test("a failed start shows its text", () =>
    withConsole({ replies: { device_auth_start: { error: "could not reach the account service" } } }, async ({ page }) => {
      await button(page, "Sign in with account.vesk.run").click();
      await page.locator(".auth-error", { hasText: "could not reach the account service" }).waitFor();
    }));

  for (const [message, shown] of [
    ["", "Sign in again."],
    ["saved session expired", "saved session expired"],
  ]) {
    test(`authRequired with message ${JSON.stringify(message)} shows ${shown}`, () =>
      signedInConsole({}, async ({ page, mock }) => {
        await mock.emit("node:status", { authRequired: true, connected: false, running: false, message });
        await page.locator(".signed-out .auth-error", { hasText: shown }).waitFor();
        assert.equal(await page.locator("nav.tabs").count(), 0);
      }));
  }

  test("after a new sign-in a node that still runs offers Drain and stop", () =>
    signedInConsole(
      { replies: { node_running: { value: true }, device_auth_start: { value: start(null) } } },
      async ({ page, mock }) => {
        await mock.emit("node:status", { authRequired: true, connected: false, running: false, message: "" });
        await page.locator(".signed-out").waitFor();
        await button(page, "Sign in with account.vesk.run").click();
        await page.locator("nav.tabs").waitFor();
        await eventually(async () =>
          assert.deepEqual(await headerButtons(page), [
            ["Drain", false],
            ["Stop after current job", false],
          ]),
        );
      },
    ));
});

describe("header", { concurrency: 4 }, () => {
  const states = [
    { name: "stopped", running: false, events: [], buttons: ["Start Node"], line: "stopped", dot: "offline" },
    {
      name: "stopped with a message",
      running: false,
      events: [["node:status", { connected: false, running: false, message: "" }]],
      buttons: ["Start Node"],
      line: "stopped",
      dot: "offline",
    },
    {
      name: "connecting",
      running: true,
      events: [["node:status", { connected: false, running: true, message: "reconnecting in 3s" }]],
      buttons: ["Drain", "Stop after current job"],
      line: "reconnecting in 3s",
      dot: "connecting",
    },
    {
      name: "online",
      running: true,
      events: [["node:status", { connected: true, running: true, message: "online", agent_id: "a" }]],
      buttons: ["Drain", "Stop after current job"],
      line: "online",
      dot: "online",
    },
    {
      name: "draining while connected",
      running: true,
      events: [
        ["node:status", { connected: true, running: true, message: "online" }],
        ["node:zundra-status", { running: true, phase: "draining", message: "draining", pairedProjects: 1 }],
      ],
      buttons: ["Resume", "Stop after current job"],
      line: "draining",
      dot: "online",
    },
  ];
  for (const s of states) {
    test(`${s.name}: ${s.buttons.join(" + ")}`, () =>
      signedInConsole({ replies: { node_running: { value: s.running } } }, async ({ page, mock }) => {
        for (const [event, payload] of s.events) await mock.emit(event, payload);
        await eventually(async () => {
          assert.deepEqual(await headerButtons(page), s.buttons.map((b) => [b, false]));
          assert.equal(await page.locator(".status-line").textContent(), s.line);
          assert.equal(await page.locator(".status-mark").getAttribute("class"), `status-mark ${s.dot}`);
        });
      }));
  }

  const busyCases = [
    { click: "Drain", command: "drain_node", draining: false },
    { click: "Resume", command: "resume_node", draining: true },
    { click: "Stop after current job", command: "stop_node", draining: false },
    { click: "Stop after current job", command: "stop_node", draining: true },
  ];
  for (const { click, command, draining } of busyCases) {
    test(`${click} while ${draining ? "draining" : "serving"} disables every header button until it answers`, () =>
      signedInConsole({ replies: { node_running: { value: true }, [command]: { defer: true } } }, async ({ page, mock }) => {
        const phase = draining ? "draining" : "idle";
        await mock.emit("node:zundra-status", { running: true, phase, message: phase, pairedProjects: 1 });
        const first = draining ? "Resume" : "Drain";
        await eventually(async () => assert.deepEqual((await headerButtons(page)).map((b) => b[0]), [first, "Stop after current job"]));
        await button(page, click).click();
        await mock.waitForCalls(command);
        await eventually(async () => assert.deepEqual((await headerButtons(page)).map((b) => b[1]), [true, true]));
        await mock.settle(command, { error: "gate unavailable" });
        await eventually(async () => assert.deepEqual((await headerButtons(page)).map((b) => b[1]), [false, false]));
      }));
  }

  test("signed out there are no header buttons", () =>
    withConsole({}, async ({ page }) => {
      await page.locator(".signed-out").waitFor();
      assert.equal(await page.locator(".header-actions").count(), 0);
    }));

  const startCases = [
    { deviceName: "  Studio rig ", sent: "Studio rig" },
    { deviceName: "   ", sent: "vesk.run node" },
  ];
  for (const { deviceName, sent } of startCases) {
    test(`Start Node sends device name ${JSON.stringify(sent)} and disables the header until it answers`, () =>
      signedInConsole(
        {
          replies: {
            load_node_config: { value: preferences({ deviceName, models: ["m1", "m2"], relayUrl: " wss://r.test/agent " }) },
            start_node: { defer: true },
          },
        },
        async ({ page, mock }) => {
          await button(page, "Start Node").click();
          const [call] = await mock.waitForCalls("start_node");
          assert.deepEqual(call.args, { deviceName: sent, models: ["m1", "m2"], relayUrl: " wss://r.test/agent " });
          await eventually(async () => assert.deepEqual(await headerButtons(page), [["Start Node", true]]));
          await mock.settle("start_node", { value: null });
          await eventually(async () => assert.deepEqual(await headerButtons(page), [["Start Node", false]]));
          // The buttons follow the events, not the answer.
          await mock.emit("node:status", { connected: false, running: true, message: "connecting" });
          await eventually(async () =>
            assert.deepEqual(await headerButtons(page), [
              ["Drain", false],
              ["Stop after current job", false],
            ]),
          );
        },
      ));
  }

  test("a refused start becomes a log entry", () =>
    signedInConsole({ replies: { start_node: { error: "node already running" } } }, async ({ page, mock }) => {
      await button(page, "Start Node").click();
      await mock.waitForCalls("start_node");
      await tab(page, "Settings");
      await page.locator("summary", { hasText: "Diagnostics" }).click();
      await page.locator(".diagnostics pre", { hasText: "error: node already running" }).waitFor();
    }));

  test("an action that ends during a stop leaves the header disabled", () =>
    signedInConsole({ replies: { node_running: { value: true }, stop_node: { defer: true } } }, async ({ page, mock }) => {
      await mock.waitForCalls("zundra_projects");
      await button(page, "Stop after current job").click();
      await mock.waitForCalls("stop_node");
      await tab(page, "Projects");
      await button(page, "Refresh projects").click();
      await mock.waitForCalls("zundra_projects", 2);
      await eventually(async () => assert.equal(await button(page, "Refresh projects").isEnabled(), true));
      assert.deepEqual(await headerButtons(page), [
        ["Drain", true],
        ["Stop after current job", true],
      ]);
      await mock.settle("stop_node", { value: null });
      await mock.emit("node:status", { connected: false, running: false, message: "stopped" });
      await eventually(async () => assert.deepEqual(await headerButtons(page), [["Start Node", false]]));
    }));

  test("a drained gate keeps Resume even when the supervisor reports idle", () =>
    signedInConsole({ replies: { node_running: { value: true } } }, async ({ page, mock }) => {
      await mock.emit("node:status", { connected: true, running: true, message: "online" });
      await button(page, "Drain").click();
      await mock.waitForCalls("drain_node");
      await mock.emit("node:zundra-status", { running: true, phase: "draining", message: "draining", pairedProjects: 0 });
      await mock.emit("node:zundra-status", { running: true, phase: "idle", message: "idle", pairedProjects: 0 });
      await eventually(async () => {
        assert.deepEqual(await headerButtons(page), [
          ["Resume", false],
          ["Stop after current job", false],
        ]);
        assert.equal(await page.locator(".status-line").textContent(), "draining");
      });
      await button(page, "Resume").click();
      await mock.waitForCalls("resume_node");
      await eventually(async () =>
        assert.deepEqual(await headerButtons(page), [
          ["Drain", false],
          ["Stop after current job", false],
        ]),
      );
    }));
});

// A failed request is said in the view, never shown as an empty list; the next success clears it.
describe("failed requests", { concurrency: 4 }, () => {
  const cases = [
    {
      view: "Activity",
      command: "refresh_zundra_activity",
      error: "Zundra request failed (404): not found",
      notice: "Activity not refreshed: Zundra request failed (404): not found",
      empty: "No recent work",
      retry: "Refresh activity",
      ok: { value: { activities: [] } },
    },
    {
      view: "Models",
      command: "discover_models",
      error: "engine program not found",
      notice: "Models not scanned: engine program not found",
      empty: "No models found",
      retry: "Scan",
      ok: { value: { installedModels: [], capabilityModels: [] } },
      scan: true,
    },
    {
      view: "Projects",
      command: "zundra_projects",
      error: "Zundra request failed (502): bad gateway",
      notice: "Zundra request failed (502): bad gateway",
      empty: "No editable projects",
      retry: "Refresh projects",
      ok: { value: { projects: [] } },
    },
  ];
  for (const c of cases) {
    test(`${c.view}: the notice instead of "${c.empty}"`, () =>
      signedInConsole({ replies: { [c.command]: { error: c.error } } }, async ({ page, mock }) => {
        await tab(page, c.view);
        if (c.scan) await button(page, "Scan").click();
        await runUntilCalled(page, mock, c.command);
        await page.locator(".view .notice.error", { hasText: c.notice }).waitFor();
        assert.equal(await page.locator(".empty-state").count(), 0);
        await mock.setReply(c.command, c.ok);
        await button(page, c.retry).click();
        await page.locator(".empty-state", { hasText: c.empty }).waitFor();
        assert.equal(await page.locator(".notice.error").count(), 0);
      }));
  }

  test("a refused relay certificate is named while the node reconnects", () =>
    signedInConsole({}, async ({ page, mock }) => {
      const text =
        "connection ended: TLS handshake with relay.test failed: certificate verify failed " +
        "(self-signed certificate in certificate chain)";
      await mock.emit("node:status", { connected: false, running: true, message: "connecting" });
      await mock.emit("node:log", { level: "error", message: text });
      await mock.emit("node:status", { connected: false, running: true, message: "reconnecting in 3s" });
      await page.locator(".notice.error", { hasText: text }).waitFor();
      assert.equal(await page.locator(".status-line").textContent(), "reconnecting in 3s");
      await mock.emit("node:status", { connected: true, running: true, message: "online" });
      await page.locator(".notice.error").waitFor({ state: "detached" });
    }));
});

describe("projects", { concurrency: 4 }, () => {
  const projects = {
    value: {
      projects: [
        { id: "p1", title: "Trailer", role: "owner" },
        { id: "p2", title: "Teaser", role: "editor" },
      ],
    },
  };
  const pairing = (id, projectId, status) => ({
    id,
    projectId,
    projectTitle: projectId,
    status,
    baseUrl: "https://zundra.test",
  });
  const scenario = (extra = {}) => ({
    replies: {
      zundra_projects: projects,
      zundra_pairings: { value: { local: [pairing("pr1", "p1", "enabled")], remote: {} } },
      load_node_config: { value: preferences({ deviceName: "rig", models: ["m"], installedModels: ["m", "n"] }) },
      ...extra,
    },
  });
  const row = (page, title) => page.locator(".project-row", { has: page.getByRole("heading", { name: title }) });
  const subtitle = (page) => page.locator("#projects-heading + p").textContent();

  test("pair, pause, enable and unpair", () =>
    signedInConsole(
      scenario({
        pair_zundra_project: { value: pairing("pr2", "p2", "enabled") },
        set_zundra_pairing_status: {
          sequence: [{ value: pairing("pr1", "p1", "paused") }, { value: pairing("pr1", "p1", "enabled") }],
        },
      }),
      async ({ page, mock }) => {
        await tab(page, "Projects");
        await page.getByRole("switch", { name: "Pause Trailer" }).waitFor();
        assert.equal(await subtitle(page), "1 enabled");
        assert.equal(await row(page, "Trailer").locator("p").textContent(), "owner");

        await row(page, "Teaser").getByRole("button", { name: "Pair" }).click();
        const [pair] = await mock.waitForCalls("pair_zundra_project");
        assert.deepEqual(pair.args, {
          baseUrl: "https://zundra.test",
          projectId: "p2",
          projectTitle: "Teaser",
          deviceName: "rig",
          capabilities: { installed_models: ["m", "n"], models: ["m"] },
        });
        await page.getByRole("switch", { name: "Pause Teaser" }).waitFor();
        assert.equal(await subtitle(page), "2 enabled");

        await page.getByRole("switch", { name: "Pause Trailer" }).click();
        const [pause] = await mock.waitForCalls("set_zundra_pairing_status");
        assert.deepEqual(pause.args, { pairingId: "pr1", status: "paused" });
        const paused = page.getByRole("switch", { name: "Enable Trailer" });
        await paused.waitFor();
        assert.equal(await paused.getAttribute("class"), "toggle");
        assert.equal(await subtitle(page), "1 enabled");

        await paused.click();
        const [, enable] = await mock.waitForCalls("set_zundra_pairing_status", 2);
        assert.deepEqual(enable.args, { pairingId: "pr1", status: "enabled" });
        assert.equal(await page.getByRole("switch", { name: "Pause Trailer" }).getAttribute("class"), "toggle on");

        await row(page, "Trailer").getByRole("button", { name: "Unpair project" }).click();
        const [unpair] = await mock.waitForCalls("unpair_zundra_project");
        assert.deepEqual(unpair.args, { pairingId: "pr1" });
        await row(page, "Trailer").getByRole("button", { name: "Pair" }).waitFor();
        assert.equal(await page.locator(".project-row").count(), 2);
      },
    ));

  const notices = [
    { name: "a refused pairing", replies: { pair_zundra_project: { error: "Zundra request failed (403): not an editor" } }, pair: true },
    { name: "a failed pairing list", replies: { zundra_pairings: { error: "auth_required: sign in first" } }, pair: false },
  ];
  for (const { name, replies, pair } of notices) {
    test(`${name} shows an error notice until the next load`, () =>
      signedInConsole(scenario(replies), async ({ page, mock }) => {
        await tab(page, "Projects");
        if (pair) {
          await page.getByRole("switch", { name: "Pause Trailer" }).waitFor();
          await row(page, "Teaser").getByRole("button", { name: "Pair" }).click();
        }
        const text = (replies.pair_zundra_project || replies.zundra_pairings).error;
        await page.locator(".notice.error", { hasText: text }).waitFor();
        await mock.setReply("pair_zundra_project", null);
        await mock.setReply("zundra_pairings", { value: { local: [], remote: {} } });
        await button(page, "Refresh projects").click();
        await page.locator(".notice.error").waitFor({ state: "detached" });
      }));
  }

  test("a reply without a project list shows the empty state", () =>
    signedInConsole(scenario({ zundra_projects: { value: { items: [] } } }), async ({ page }) => {
      await tab(page, "Projects");
      await page.locator(".empty-state", { hasText: "No editable projects" }).waitFor();
    }));

  test("signed out nothing is fetched", () =>
    withConsole({}, async ({ page, mock }) => {
      await settleStartupSave(page, mock);
      await page.clock.runFor(1000);
      assert.equal((await mock.calls("zundra_projects")).length, 0);
      assert.equal((await mock.calls("refresh_zundra_activity")).length, 0);
    }));
});

describe("models and settings", { concurrency: 4 }, () => {
  const installed = ["text-embed-qwen3-0.6b", "Whisper-Large", "sdxl"];
  const scenario = (running) => ({
    replies: {
      node_running: { value: running },
      load_node_config: { value: preferences({ installedModels: installed, models: ["sdxl"] }) },
      discover_models: { value: { installedModels: ["a-1", "b-2"], capabilityModels: ["b-2"] } },
    },
  });
  const rows = (page) =>
    page.locator(".model-row").evaluateAll((els) =>
      els.map((e) => [e.querySelector(".model-id").textContent, e.lastElementChild.className, e.lastElementChild.textContent]),
    );

  const filters = [
    ["", installed],
    [" QWEN ", ["text-embed-qwen3-0.6b"]],
    ["large", ["Whisper-Large"]],
    ["nothing", []],
  ];
  for (const [filter, shown] of filters) {
    test(`filter ${JSON.stringify(filter)}`, () =>
      signedInConsole(scenario(false), async ({ page }) => {
        await tab(page, "Models");
        assert.equal(await page.locator("#models-heading + p").textContent(), "3 installed");
        await page.getByPlaceholder("Filter models").fill(filter);
        const list = await rows(page);
        assert.deepEqual(list.map((r) => r[0]), shown);
        for (const [id, cls, label] of list) {
          assert.equal(cls, id === "sdxl" ? "ready" : "local");
          assert.equal(label, cls);
        }
        assert.equal(await page.locator(".empty-state", { hasText: "No models found" }).count(), shown.length ? 0 : 1);
      }));
  }

  test("a scan replaces both lists and saves them", () =>
    signedInConsole(scenario(false), async ({ page, mock }) => {
      await tab(page, "Models");
      await button(page, "Scan").click();
      await page.locator(".model-row", { hasText: "a-1" }).waitFor();
      assert.deepEqual(await rows(page), [
        ["a-1", "local", "local"],
        ["b-2", "ready", "ready"],
      ]);
      const saves = await runUntilCalled(page, mock, "save_node_config", 2);
      assert.deepEqual(saves[1].args.config.models, ["b-2"]);
      assert.deepEqual(saves[1].args.config.installedModels, ["a-1", "b-2"]);
    }));

  for (const running of [true, false]) {
    test(`controls while the node ${running ? "runs" : "is stopped"}`, () =>
      signedInConsole(scenario(running), async ({ page }) => {
        await eventually(async () => assert.equal((await headerButtons(page)).length, running ? 2 : 1));
        await tab(page, "Models");
        assert.equal(await button(page, "Scan").isDisabled(), running);
        await tab(page, "Settings");
        for (const label of ["Device name", "Relay URL", "Zundra URL"]) {
          assert.equal(await page.getByLabel(label).isDisabled(), running, label);
        }
        assert.equal(await button(page, "Sign out").isDisabled(), running);
        assert.equal(await button(page, "Restart executor").isDisabled(), !running);
        assert.equal(await page.getByLabel("Relay URL").getAttribute("spellcheck"), "false");
        assert.equal(await page.getByLabel("Device name").getAttribute("placeholder"), "this machine");
      }));
  }

  test("launch at login changes only after the entry did", () =>
    signedInConsole(
      { replies: { "plugin:autostart|enable": { error: "no autostart folder" } } },
      async ({ page, mock }) => {
        await tab(page, "Settings");
        const box = page.getByLabel("Launch Node at login");
        await box.click();
        await mock.waitForCalls("plugin:autostart|enable");
        await page.clock.runFor(1000);
        assert.equal(await box.isChecked(), false);
        assert.equal((await mock.calls("save_node_config")).length, 1);
        await mock.setReply("plugin:autostart|enable", { value: null });
        await box.click();
        await mock.waitForCalls("plugin:autostart|enable", 2);
        const saves = await runUntilCalled(page, mock, "save_node_config", 2);
        assert.equal(saves[1].args.config.launchAtLogin, true);
        assert.equal(await box.isChecked(), true);
        await page.getByLabel("Resume enabled projects when Node starts").click();
        const later = await runUntilCalled(page, mock, "save_node_config", 3);
        assert.equal(later[2].args.config.resumeZundraProjects, true);
      },
    ));

  test("restart executor and sign out", () =>
    signedInConsole({ replies: { node_running: { value: true } } }, async ({ page, mock }) => {
      await tab(page, "Settings");
      await eventually(async () => assert.equal(await button(page, "Restart executor").isEnabled(), true));
      await button(page, "Restart executor").click();
      await mock.waitForCalls("restart_zundra_executor");
      await mock.emit("node:status", { connected: false, running: false, message: "stopped" });
      await eventually(async () => assert.equal(await button(page, "Sign out").isEnabled(), true));
      await button(page, "Sign out").click();
      await mock.waitForCalls("sign_out");
      await page.locator(".signed-out").waitFor();
    }));

  test("the executor version and the Diagnostics lines", () =>
    signedInConsole(
      { replies: { zundra_diagnostics: { value: Array.from({ length: 100 }, (_, n) => `supervisor line ${n}`) } } },
      async ({ page, mock }) => {
        await tab(page, "Settings");
        assert.equal(await page.locator("#settings-heading + p").textContent(), "Executor not checked");
        await mock.emit("node:zundra-runtime", { installed: true, version: "1.4.2", sha256: "ab", source: "x", updateWarning: null });
        await page.locator("#settings-heading + p", { hasText: "Executor 1.4.2" }).waitFor();
        for (let n = 0; n < 50; n++) await mock.emit("node:log", { level: n % 2 ? "warn" : "info", message: `log ${n}` });
        await page.locator("summary", { hasText: "Diagnostics" }).click();
        await mock.waitForCalls("zundra_diagnostics");
        const pre = page.locator(".diagnostics pre");
        await pre.filter({ hasText: "warn: log 49" }).waitFor();
        const lines = (await pre.textContent()).split("\n");
        assert.equal(lines.length, 120);
        assert.equal(lines[0], "supervisor line 30");
        assert.equal(lines[69], "supervisor line 99");
        assert.equal(lines[70], "info: log 0");
        assert.equal(lines[119], "warn: log 49");
        // Not refreshed while open; reloaded on the next opening.
        await mock.emit("node:log", { level: "error", message: "later" });
        assert.equal((await pre.textContent()).includes("later"), false);
        await page.locator("summary", { hasText: "Diagnostics" }).click();
        await page.locator("summary", { hasText: "Diagnostics" }).click();
        await mock.waitForCalls("zundra_diagnostics", 2);
        await pre.filter({ hasText: "error: later" }).waitFor();
      },
    ));

  test("empty Diagnostics", () =>
    signedInConsole({}, async ({ page, mock }) => {
      await tab(page, "Settings");
      await page.locator("summary", { hasText: "Diagnostics" }).click();
      await mock.waitForCalls("zundra_diagnostics");
      assert.equal(await page.locator(".diagnostics pre").textContent(), "No diagnostics");
    }));
});

describe("activity", { concurrency: 4 }, () => {
  const cards = (page) =>
    page.locator(".activity-card").evaluateAll((els) =>
      els.map((e) => ({
        title: e.querySelector(".activity-title h3").textContent,
        subtitle: e.querySelector(".activity-title p").textContent,
        pill: e.querySelector(".state-pill").className,
        status: e.querySelector(".state-pill").textContent,
        details: [...e.querySelectorAll(".activity-details dt")].map((d) => `${d.textContent}=${d.nextElementSibling.textContent}`),
        open: e.querySelector('button[title="Open in Zundra"]') !== null,
        time: e.querySelector("time").textContent,
      })),
    );

  test("a relay job's started then done card", () =>
    signedInConsole({}, async ({ page, mock }) => {
      await page.locator(".empty-state", { hasText: "No recent work" }).waitFor();
      await mock.emit("node:job", { job_id: "j1", kind: "image", state: "started", client_id: "c", prompt: "a red fox", model: "sdxl" });
      await page.locator(".activity-card").waitFor();
      assert.deepEqual(await cards(page), [
        { title: "a red fox", subtitle: "image", pill: "state-pill warn", status: "started", details: ["Model=sdxl"], open: false, time: "0s ago" },
      ]);
      await page.clock.runFor(5000);
      await mock.emit("node:job", { job_id: "j1", kind: "image", state: "done" });
      await eventually(async () =>
        assert.deepEqual(await cards(page), [
          { title: "image", subtitle: "image", pill: "state-pill ok", status: "done", details: [], open: false, time: "0s ago" },
        ]),
      );
    }));

  test("texts from the relay and the services are shown as text", () =>
    signedInConsole({}, async ({ page, mock }) => {
      const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
      await mock.emit("node:job", { job_id: "j1", kind: "text", state: "started", prompt: hostile, model: hostile });
      await mock.emit("node:activity", { schema: "zundra.executor.activity.v1", job_id: "z", error: hostile, status: "failed" });
      await mock.emit("node:zundra-runtime", { version: "1", updateWarning: hostile });
      await page.locator(".notice.warning").waitFor();
      await eventually(async () => assert.equal(await page.locator(".activity-card").count(), 2));
      const shown = await cards(page);
      assert.equal(shown.find((c) => c.subtitle === "text").title, hostile);
      assert.deepEqual(shown.find((c) => c.subtitle === "text").details, [`Model=${hostile}`]);
      assert.equal(await page.locator(".job-error").textContent(), hostile);
      assert.equal(await page.locator(".notice.warning").textContent(), hostile);
      assert.equal(await page.locator("main img, main b").count(), 0);
      await mock.emit("node:status", { authRequired: true, connected: false, running: false, message: hostile });
      await page.locator(".signed-out .auth-error").waitFor();
      assert.equal(await page.locator(".auth-error").textContent(), hostile);
      assert.equal(await page.locator("main img, main b").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }));

  test("Zundra records: executor, snapshot, refresh and the open link", () =>
    signedInConsole(
      {
        replies: {
          refresh_zundra_activity: {
            value: {
              activities: [
                { updated_at: Date.UTC(2026, 11, 29, 11, 58, 0) / 1000, creation: { id: "c-ok", title: "Finished cut", status: "succeeded", href: "/create/c-ok" } },
                { updated_at: Date.UTC(2026, 11, 29, 11, 0, 0) / 1000, creation: { id: "c-evil", title: "Evil", status: "succeeded", href: "@evil.test/x" } },
                { creation: {} },
              ],
            },
          },
        },
      },
      async ({ page, mock }) => {
        await mock.waitForCalls("refresh_zundra_activity");
        await page.locator(".activity-card").first().waitFor();
        let list = await cards(page);
        assert.deepEqual(list.map((c) => [c.title, c.time, c.open]), [
          ["Finished cut", "2m ago", true],
          ["Evil", "1h ago", false],
        ]);
        await page.locator(".activity-card", { hasText: "Finished cut" }).getByRole("button", { name: "Open in Zundra" }).click();
        const [open] = await mock.waitForCalls("plugin:opener|open_url");
        assert.deepEqual(open.args, { url: "https://zundra.test/create/c-ok" });

        await mock.emit("node:activity", {
          schema: "zundra.executor.activity.v1",
          creation_id: "c-new",
          project_id: "proj",
          status: "producing",
          stage: { progress: 42.6, label: "Rendering", window: 2, window_count: 4 },
          conditioning: { has_audio: true, audio_start_seconds: 75.5, audio_end_seconds: 80 },
        });
        await mock.emit("node:activity", { schema: "other", creation_id: "ignored" });
        await mock.emit("node:activity-snapshot", { activities: "not a list" });
        await page.locator(".activity-card", { hasText: "c-new" }).waitFor();
        const card = page.locator(".activity-card", { hasText: "c-new" });
        assert.equal(await card.locator(".stage-line").textContent(), "Rendering · Window 2 of 4");
        assert.equal(await card.locator(".progress-text").textContent(), "43%");
        assert.equal(await card.locator(".progress-bar").evaluate((e) => e.style.width), "42.6%");
        list = await cards(page);
        assert.equal(list.length, 3);
        assert.deepEqual(list[0].details, ["Conditioning=audio", "Soundtrack=1:15.5 - 1:20.0"]);

        await mock.emit("node:zundra-status", { running: true, phase: "idle", message: "waiting for work", pairedProjects: 1 });
        await page.locator("#activity-heading + p", { hasText: "waiting for work" }).waitFor();
        await mock.emit("node:zundra-runtime", { version: "1", updateWarning: "Executor 1.5 is available" });
        await page.locator(".notice.warning", { hasText: "Executor 1.5 is available" }).waitFor();
        await button(page, "Refresh activity").click();
        await mock.waitForCalls("refresh_zundra_activity", 2);
      },
    ));

  test("the list keeps the 80 newest cards", () =>
    signedInConsole({}, async ({ page, mock }) => {
      for (let n = 0; n < 81; n++) {
        await mock.emit("node:job", { job_id: `j${n}`, kind: "text", state: "started", prompt: `job ${n}` });
        await page.clock.runFor(1000);
      }
      await eventually(async () => assert.equal(await page.locator(".activity-card").count(), 80));
      const titles = (await cards(page)).map((c) => c.title);
      assert.equal(titles[0], "job 80");
      assert.equal(titles[79], "job 1");
      assert.equal(titles.includes("job 0"), false);
    }));
});
