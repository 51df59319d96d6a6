import { describe, expect, it } from "vitest";
import { errorText } from "../../src/bridge";
import {
  appendLog,
  deviceNameForNode,
  diagnosticsText,
  filterModels,
  isUsableZundraUrl,
  logEntryFrom,
  preferencesFrom,
} from "../../src/prefs";
import { defaultPreferences } from "../../src/settings";
import type { LogEntry } from "../../src/types";

describe("preferencesFrom", () => {
  it("keeps a complete reply", () => {
    const reply = { ...defaultPreferences(), deviceName: "rig", models: ["a"], installedModels: ["a", "b"], launchAtLogin: true };
    expect(preferencesFrom(reply)).toEqual(reply);
  });
  it("falls back per key on missing or mistyped values", () => {
    expect(preferencesFrom({ deviceName: 7, models: ["x", 3], launchAtLogin: "yes" })).toEqual({
      ...defaultPreferences(),
      models: ["x"],
    });
    expect(preferencesFrom(null)).toEqual(defaultPreferences());
  });
});

describe("texts", () => {
  it.each([
    ["  rig  ", "rig"],
    ["", "vesk.run node"],
    ["   ", "vesk.run node"],
  ])("device name %j", (name, expected) => expect(deviceNameForNode({ ...defaultPreferences(), deviceName: name })).toBe(expected));

  it.each([
    ["node already running", "node already running"],
    [new Error("boom"), "boom"],
    [{ code: 1 }, '{"code":1}'],
    [undefined, "undefined"],
  ])("errorText(%j)", (error, expected) => expect(errorText(error)).toBe(expected));

  it.each([
    [{ level: "warn", message: "m" }, { level: "warn", message: "m" }],
    [{ level: "debug", message: "m" }, { level: "info", message: "m" }],
    [{ level: "error", message: { a: 1 } }, { level: "error", message: '{"a":1}' }],
  ])("logEntryFrom(%j)", (payload, expected) => expect(logEntryFrom(payload)).toEqual(expected));
});

describe("isUsableZundraUrl", () => {
  it.each([
    ["https://zundra.example", true],
    ["https://zundra.example/", true],
    ["http://localhost:8080", true],
    ["http://127.0.0.1:9", true],
    ["http://zundra.example", false],
    ["https://zundra.example/app", false],
    ["https://zundra.example?x=1", false],
    ["https://zundra.example#f", false],
    ["https://user:pw@zundra.example", false],
    ["https://zun", true],
    ["https:", false],
    ["zundra.example", false],
    ["", false],
  ])("%j", (url, ok) => expect(isUsableZundraUrl(url)).toBe(ok));
});

describe("lists", () => {
  it("keeps the last 120 log entries", () => {
    let logs: LogEntry[] = [];
    for (let n = 0; n < 125; n++) logs = appendLog(logs, { level: "info", message: `m${n}` });
    expect(logs).toHaveLength(120);
    expect(logs[0].message).toBe("m5");
    expect(logs[119].message).toBe("m124");
  });

  it.each([
    [" QWEN ", ["text-embed-qwen3-0.6b"]],
    ["", ["text-embed-qwen3-0.6b", "Whisper-Large", "sdxl"]],
    ["whisper", ["Whisper-Large"]],
    ["none", []],
  ])("filter %j", (filter, expected) => {
    expect(filterModels(["text-embed-qwen3-0.6b", "Whisper-Large", "sdxl"], filter)).toEqual(expected);
  });

  it("puts supervisor lines before log lines and keeps the last 120", () => {
    const lines = Array.from({ length: 100 }, (_, n) => `line ${n}`);
    const logs: LogEntry[] = Array.from({ length: 50 }, (_, n) => ({ level: "warn", message: `log ${n}` }));
    const text = diagnosticsText(lines, logs, 120);
    expect(text).toHaveLength(120);
    expect(text[0]).toBe("line 30");
    expect(text[69]).toBe("line 99");
    expect(text[70]).toBe("warn: log 0");
    expect(text[119]).toBe("warn: log 49");
  });
});
