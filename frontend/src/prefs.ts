// Small pure helpers around the preferences and the texts the page sends.
import { defaultPreferences, FALLBACK_DEVICE_NAME, MAX_LOG_ENTRIES } from "./settings";
import type { LogEntry, LogLevel, NodePreferences } from "./types";
import { asObject } from "./activity";

function stringList(value: unknown, fallback: string[]): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : fallback;
}

// A reply of load_node_config read defensively: a missing or mistyped key keeps the page default.
export function preferencesFrom(reply: unknown): NodePreferences {
  const r = asObject(reply);
  const d = defaultPreferences();
  const text = (v: unknown, f: string) => (typeof v === "string" ? v : f);
  const flag = (v: unknown, f: boolean) => (typeof v === "boolean" ? v : f);
  return {
    schema: text(r.schema, d.schema),
    relayUrl: text(r.relayUrl, d.relayUrl),
    zundraUrl: text(r.zundraUrl, d.zundraUrl),
    deviceName: text(r.deviceName, d.deviceName),
    models: stringList(r.models, d.models),
    installedModels: stringList(r.installedModels, d.installedModels),
    launchAtLogin: flag(r.launchAtLogin, d.launchAtLogin),
    resumeZundraProjects: flag(r.resumeZundraProjects, d.resumeZundraProjects),
  };
}

export function stringsFrom(value: unknown): string[] {
  return stringList(value, []);
}

export function deviceNameForNode(preferences: NodePreferences): string {
  return preferences.deviceName.trim() || FALLBACK_DEVICE_NAME;
}

// The Zundra origin the page will send the user's session to: an http(s) origin without
// credentials, path, query or fragment, plain http only for this machine.
export function isUsableZundraUrl(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  const local = ["localhost", "127.0.0.1", "[::1]"].includes(url.hostname);
  if (url.protocol !== "https:" && !(url.protocol === "http:" && local)) return false;
  if (url.username !== "" || url.password !== "") return false;
  return (url.pathname === "/" || url.pathname === "") && url.search === "" && url.hash === "";
}

export function logEntryFrom(payload: unknown): LogEntry {
  const p = asObject(payload);
  const level: LogLevel = p.level === "warn" || p.level === "error" ? p.level : "info";
  const message = typeof p.message === "string" ? p.message : JSON.stringify(p.message ?? "");
  return { level, message };
}

export function appendLog(logs: LogEntry[], entry: LogEntry): LogEntry[] {
  const next = [...logs, entry];
  return next.length > MAX_LOG_ENTRIES ? next.slice(next.length - MAX_LOG_ENTRIES) : next;
}

export function filterModels(models: string[], filter: string): string[] {
  const needle = filter.trim().toLowerCase();
  return models.filter((m) => m.toLowerCase().includes(needle));
}

export function diagnosticsText(lines: string[], logs: LogEntry[], max: number): string[] {
  const all = [...lines, ...logs.map((l) => `${l.level}: ${l.message}`)];
  return all.length > max ? all.slice(all.length - max) : all;
}
