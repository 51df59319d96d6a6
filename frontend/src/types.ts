// Records the page exchanges with the backend, and the page's own small records.

export interface NodePreferences {
  schema: string;
  relayUrl: string;
  zundraUrl: string;
  deviceName: string;
  models: string[];
  installedModels: string[];
  launchAtLogin: boolean;
  resumeZundraProjects: boolean;
}

export type LogLevel = "info" | "warn" | "error";

export interface LogEntry {
  level: LogLevel;
  message: string;
}

export interface AuthFlow {
  status: "idle" | "starting" | "pending" | "failed";
  userCode?: string;
  verifyUrl?: string;
  message?: string;
}

export interface NodeStatus {
  connected: boolean;
  running: boolean;
  message?: string;
  authRequired?: boolean;
  [key: string]: unknown;
}

export interface ZundraStatus {
  running: boolean;
  phase: string;
  message: string;
  pairedProjects: number;
  [key: string]: unknown;
}

export interface RuntimeStatus {
  version?: unknown;
  updateWarning?: unknown;
  [key: string]: unknown;
}

export interface Project {
  id?: unknown;
  title?: unknown;
  role?: unknown;
  [key: string]: unknown;
}

export interface Pairing {
  id: string;
  projectId: string;
  projectTitle?: string;
  status: string;
  baseUrl?: string;
}

export interface DeviceAuthStart {
  device_code: string;
  user_code: string;
  verification_uri: string;
  verification_uri_complete: string | null;
  interval: number;
  expires_in: number;
}

export interface ModelDiscovery {
  installedModels: string[];
  capabilityModels: string[];
}

export type TabName = "activity" | "projects" | "models" | "settings";
