import { ChevronDown, LogOut, RotateCw } from "lucide-react";
import type { NodePreferences, RuntimeStatus } from "../types";
import { Notice, ViewHeading } from "./common";

interface Props {
  preferences: NodePreferences;
  runtimeStatus: RuntimeStatus | undefined;
  running: boolean;
  diagnosticLines: string[];
  // Why the last save was refused; empty once a save succeeds.
  saveError: string;
  onEdit: (change: (p: NodePreferences) => NodePreferences) => void;
  onLaunchAtLogin: (enabled: boolean) => void;
  onRestartExecutor: () => void;
  onSignOut: () => void;
  onOpenDiagnostics: () => void;
}

const FIELDS: { key: "deviceName" | "relayUrl" | "zundraUrl"; label: string; placeholder?: string; spell?: boolean }[] = [
  { key: "deviceName", label: "Device name", placeholder: "this machine" },
  { key: "relayUrl", label: "Relay URL", spell: false },
  { key: "zundraUrl", label: "Zundra URL", spell: false },
];

export function SettingsView(props: Props) {
  const { preferences, runtimeStatus, running, diagnosticLines, onEdit } = props;
  const version = runtimeStatus === undefined ? undefined : runtimeStatus.version;
  const subtitle = runtimeStatus === undefined ? "Executor not checked" : `Executor ${version == null ? "" : String(version)}`;
  return (
    <section className="view settings-view" aria-labelledby="settings-heading">
      <ViewHeading view="settings" title="Node settings" subtitle={subtitle} />
      {props.saveError !== "" && <Notice kind="error">Settings not saved: {props.saveError}</Notice>}
      {FIELDS.map(({ key, label, placeholder, spell }) => (
        <label className="field" key={key}>
          <span>{label}</span>
          <input
            type="text"
            value={preferences[key]}
            placeholder={placeholder}
            spellCheck={spell}
            disabled={running}
            onChange={(e) => {
              const value = e.target.value;
              onEdit((p) => ({ ...p, [key]: value }));
            }}
          />
        </label>
      ))}
      <label className="check-row">
        <input
          type="checkbox"
          checked={preferences.launchAtLogin}
          onChange={(e) => props.onLaunchAtLogin(e.target.checked)}
        />
        <span>Launch Node at login</span>
      </label>
      <label className="check-row">
        <input
          type="checkbox"
          checked={preferences.resumeZundraProjects}
          onChange={(e) => {
            const checked = e.target.checked;
            onEdit((p) => ({ ...p, resumeZundraProjects: checked }));
          }}
        />
        <span>Resume enabled projects when Node starts</span>
      </label>
      <div className="settings-actions">
        <button type="button" className="command" disabled={!running} onClick={props.onRestartExecutor}>
          <RotateCw size={15} aria-hidden="true" />
          Restart executor
        </button>
        <button type="button" className="command" disabled={running} onClick={props.onSignOut}>
          <LogOut size={15} aria-hidden="true" />
          Sign out
        </button>
      </div>
      <details
        className="diagnostics"
        onToggle={(e) => {
          if ((e.currentTarget as HTMLDetailsElement).open) props.onOpenDiagnostics();
        }}
      >
        <summary>
          <span>Diagnostics</span>
          <ChevronDown size={15} className="chevron" aria-hidden="true" />
        </summary>
        <pre>{diagnosticLines.length > 0 ? diagnosticLines.join("\n") : "No diagnostics"}</pre>
      </details>
    </section>
  );
}
