// Build settings, filled in by the build (vite.config.ts reads them from the environment).
import type { NodePreferences } from "./types";

declare const __VESK_ACCOUNT_DOMAIN__: string;
declare const __VESK_DEFAULT_RELAY_URL__: string;
declare const __VESK_DEFAULT_ZUNDRA_URL__: string;

export const ACCOUNT_DOMAIN: string = __VESK_ACCOUNT_DOMAIN__;
export const DEFAULT_RELAY_URL: string = __VESK_DEFAULT_RELAY_URL__;
export const DEFAULT_ZUNDRA_URL: string = __VESK_DEFAULT_ZUNDRA_URL__;

export const CONFIG_SCHEMA = "vesk.run.node.config.v1";
export const FALLBACK_DEVICE_NAME = "vesk.run node";
export const SAVE_DELAY_MS = 250;
export const MAX_LOG_ENTRIES = 120;
export const MAX_ACTIVITIES = 80;
export const MAX_DIAGNOSTIC_LINES = 120;

export function defaultPreferences(): NodePreferences {
  return {
    schema: CONFIG_SCHEMA,
    relayUrl: DEFAULT_RELAY_URL,
    zundraUrl: DEFAULT_ZUNDRA_URL,
    deviceName: "",
    models: [],
    installedModels: [],
    launchAtLogin: false,
    resumeZundraProjects: false,
  };
}
