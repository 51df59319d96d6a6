// The page's only way to the backend. Views call the typed functions below; only `shell()` knows
// the transport: the global object the desktop shell injects before the page's scripts run.
import type {
  DeviceAuthStart,
  ModelDiscovery,
  NodePreferences,
  Pairing,
} from "./types";

interface ShellEvent {
  event: string;
  id: number;
  payload: unknown;
}

interface ShellGlobal {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (event: ShellEvent) => void, once?: boolean): number;
}

declare global {
  interface Window {
    __VESK__?: ShellGlobal;
  }
}

function shell(): ShellGlobal {
  const bridge = window.__VESK__;
  if (!bridge) throw new Error("the desktop shell's bridge is not available");
  return bridge;
}

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shell().invoke(cmd, args)) as T;
}

// Command errors arrive as the error text itself; anything else is turned into readable text.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export const EVENT_NAMES = [
  "node:status",
  "node:log",
  "node:job",
  "node:zundra-status",
  "node:zundra-runtime",
  "node:activity",
  "node:activity-snapshot",
] as const;
export type EventName = (typeof EVENT_NAMES)[number];

export type Unlisten = () => Promise<void>;

export async function listen(event: EventName, handler: (payload: unknown) => void): Promise<Unlisten> {
  const bridge = shell();
  const handlerId = bridge.transformCallback((e) => handler(e.payload));
  const eventId = (await bridge.invoke("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handlerId,
  })) as number;
  return async () => {
    await bridge.invoke("plugin:event|unlisten", { event, eventId });
  };
}

export const openUrl = (url: string) => call<null>("plugin:opener|open_url", { url });

export const autostart = {
  isEnabled: () => call<boolean>("plugin:autostart|is_enabled"),
  enable: () => call<null>("plugin:autostart|enable"),
  disable: () => call<null>("plugin:autostart|disable"),
};

export const commands = {
  signOut: () => call<null>("sign_out"),
  authStatus: () => call<{ signed_in: boolean }>("auth_status"),
  deviceAuthStart: () => call<DeviceAuthStart>("device_auth_start"),
  deviceAuthPoll: (deviceCode: string, interval: number, expiresIn: number) =>
    call<null>("device_auth_poll", { deviceCode, interval, expiresIn }),
  startNode: (deviceName: string, models: string[], relayUrl: string) =>
    call<null>("start_node", { deviceName, models, relayUrl }),
  stopNode: () => call<null>("stop_node"),
  drainNode: () => call<null>("drain_node"),
  resumeNode: () => call<null>("resume_node"),
  nodeRunning: () => call<boolean>("node_running"),
  loadNodeConfig: () => call<NodePreferences>("load_node_config"),
  saveNodeConfig: (config: NodePreferences) => call<NodePreferences>("save_node_config", { config }),
  discoverModels: () => call<ModelDiscovery>("discover_models"),
  zundraProjects: (baseUrl: string) => call<unknown>("zundra_projects", { baseUrl }),
  zundraPairings: (baseUrl: string) => call<{ local?: unknown; remote?: unknown }>("zundra_pairings", { baseUrl }),
  pairZundraProject: (
    baseUrl: string,
    projectId: string,
    projectTitle: string,
    deviceName: string,
    capabilities: unknown,
  ) => call<Pairing>("pair_zundra_project", { baseUrl, projectId, projectTitle, deviceName, capabilities }),
  setZundraPairingStatus: (pairingId: string, status: "enabled" | "paused") =>
    call<Pairing>("set_zundra_pairing_status", { pairingId, status }),
  unpairZundraProject: (pairingId: string) => call<null>("unpair_zundra_project", { pairingId }),
  refreshZundraActivity: (baseUrl: string) => call<unknown>("refresh_zundra_activity", { baseUrl }),
  restartZundraExecutor: () => call<null>("restart_zundra_executor"),
  zundraDiagnostics: () => call<string[]>("zundra_diagnostics"),
};
