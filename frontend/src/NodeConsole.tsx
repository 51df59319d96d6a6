import { useCallback, useEffect, useRef, useState } from "react";
import {
  Activity,
  Cpu,
  ExternalLink,
  Film,
  Link,
  LoaderCircle,
  Pause,
  Play,
  Server,
  Settings,
  Square,
} from "lucide-react";
import {
  activitiesFromServiceReply,
  activityFromExecutorRecord,
  activityFromJobEvent,
  asObject,
  asText,
  mergeActivities,
  type ActivityItem,
} from "./activity";
import { autostart, commands, errorText, EVENT_NAMES, listen, openUrl, type EventName, type Unlisten } from "./bridge";
import {
  appendLog,
  deviceNameForNode,
  diagnosticsText,
  isUsableZundraUrl,
  logEntryFrom,
  preferencesFrom,
  stringsFrom,
} from "./prefs";
import { ACCOUNT_DOMAIN, defaultPreferences, MAX_DIAGNOSTIC_LINES, SAVE_DELAY_MS } from "./settings";
import type {
  AuthFlow,
  LogEntry,
  LogLevel,
  NodePreferences,
  NodeStatus,
  Pairing,
  Project,
  RuntimeStatus,
  TabName,
  ZundraStatus,
} from "./types";
import { ActivityView } from "./views/ActivityView";
import { Notice } from "./views/common";
import { ModelsView } from "./views/ModelsView";
import { ProjectsView } from "./views/ProjectsView";
import { SettingsView } from "./views/SettingsView";

const TABS: { name: TabName; label: string; Icon: typeof Activity }[] = [
  { name: "activity", label: "Activity", Icon: Activity },
  { name: "projects", label: "Projects", Icon: Film },
  { name: "models", label: "Models", Icon: Cpu },
  { name: "settings", label: "Settings", Icon: Settings },
];

// How the node logs the end of a relay connection, with the reason after it.
const CONNECTION_ENDED = "connection ended: ";

interface BusyMark {
  token: number;
  marker: string;
}

function pairingsFrom(value: unknown): Pairing[] {
  return Array.isArray(value)
    ? value.filter((p): p is Pairing => typeof p === "object" && p !== null && !Array.isArray(p))
    : [];
}

export function NodeConsole() {
  const [preferences, setPreferences] = useState<NodePreferences>(defaultPreferences);
  const [preferencesLoaded, setPreferencesLoaded] = useState(false);
  const [signedIn, setSignedIn] = useState(false);
  const [authFlow, setAuthFlow] = useState<AuthFlow>({ status: "idle" });
  const [nodeStatus, setNodeStatus] = useState<NodeStatus>({ connected: false, running: false });
  const [zundraStatus, setZundraStatus] = useState<ZundraStatus>({
    running: false,
    phase: "stopped",
    message: "stopped",
    pairedProjects: 0,
  });
  const [runtimeStatus, setRuntimeStatus] = useState<RuntimeStatus | undefined>(undefined);
  const [activities, setActivities] = useState<ActivityItem[]>([]);
  const [projects, setProjects] = useState<Project[]>([]);
  const [pairings, setPairings] = useState<Pairing[]>([]);
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [diagnosticLines, setDiagnosticLines] = useState<string[]>([]);
  const [activeTab, setActiveTab] = useState<TabName>("activity");
  // Every action in flight, in start order. The header stays disabled until all have ended, so a
  // short action that ends first cannot re-enable it while a stop is still waiting.
  const [busy, setBusy] = useState<BusyMark[]>([]);
  const [modelFilter, setModelFilter] = useState("");
  const [projectsError, setProjectsError] = useState("");
  // Why the last activity refresh or model scan failed; the view shows it instead of "nothing".
  const [activityError, setActivityError] = useState("");
  const [modelsError, setModelsError] = useState("");
  // The last "connection ended: ..." the node logged while it runs unconnected, so that a
  // refused certificate is visible without opening Diagnostics.
  const [connectionError, setConnectionError] = useState("");
  // The last save's refusal, shown in Settings until a later save succeeds.
  const [saveError, setSaveError] = useState("");
  // The Zundra URL once it is a usable origin and has stayed unchanged for the save delay: the
  // only origin the page sends the session to. A refused save does not hold it back, since the
  // backend checks every base URL again.
  const [zundraOrigin, setZundraOrigin] = useState("");
  // drain_node closes the gate until resume_node or the next start, even when the supervisor
  // answers the drain with "idle" at once; the page keeps offering Resume for that long.
  const [gateHeld, setGateHeld] = useState(false);

  const busyToken = useRef(0);
  const saveSeq = useRef(0);
  const projectsSeq = useRef(0);
  const loadFailed = useRef(false);
  // While the field holds an edit that has not rested yet, nothing goes to any Zundra origin.
  const activeOrigin = preferences.zundraUrl === zundraOrigin ? zundraOrigin : "";
  const latest = useRef({ preferences, signedIn, activeOrigin, logs });
  latest.current = { preferences, signedIn, activeOrigin, logs };

  const busyAction = busy.length > 0 ? busy[busy.length - 1].marker : "";
  const isBusy = (marker: string) => busy.some((b) => b.marker === marker);

  const beginBusy = useCallback((marker: string) => {
    const token = ++busyToken.current;
    setBusy((b) => [...b, { token, marker }]);
    return token;
  }, []);
  const endBusy = useCallback((token: number) => {
    setBusy((b) => b.filter((m) => m.token !== token));
  }, []);
  const log = useCallback((level: LogLevel, message: string) => {
    setLogs((l) => appendLog(l, { level, message }));
  }, []);

  // Changes made by the user. After a failed start-up load these are what enables saving, so the
  // page defaults are never written over the stored file unless the user asked for it.
  const editPreferences = useCallback((change: (p: NodePreferences) => NodePreferences) => {
    setPreferences(change);
    if (loadFailed.current) setPreferencesLoaded(true);
  }, []);

  const merge = useCallback((items: ActivityItem[]) => {
    if (items.length > 0) setActivities((current) => mergeActivities(current, items));
  }, []);

  // Start-up: subscribe to every event, then fetch the current state.
  useEffect(() => {
    let disposed = false;
    const handlers: Record<EventName, (payload: unknown) => void> = {
      "node:status": (payload) => {
        const status = { connected: false, running: false, ...asObject(payload) } as NodeStatus;
        setNodeStatus(status);
        if (status.connected === true || status.running !== true) setConnectionError("");
        if (status.authRequired === true) {
          setSignedIn(false);
          setAuthFlow({ status: "failed", message: asText(status.message) || "Sign in again." });
        }
      },
      "node:zundra-status": (payload) => setZundraStatus(asObject(payload) as ZundraStatus),
      "node:zundra-runtime": (payload) => setRuntimeStatus(asObject(payload)),
      "node:job": (payload) => merge([activityFromJobEvent(payload)]),
      "node:activity": (payload) => {
        const item = activityFromExecutorRecord(payload, latest.current.activeOrigin);
        if (item) merge([item]);
      },
      "node:activity-snapshot": (payload) => {
        merge(activitiesFromServiceReply(payload, latest.current.activeOrigin) ?? []);
      },
      "node:log": (payload) => {
        const entry = logEntryFrom(payload);
        setLogs((l) => appendLog(l, entry));
        if (entry.level === "error" && entry.message.startsWith(CONNECTION_ENDED)) setConnectionError(entry.message);
      },
    };
    const subscriptions: Promise<Unlisten | undefined>[] = EVENT_NAMES.map((name) =>
      listen(name, (payload) => {
        if (!disposed) handlers[name](payload);
      }).catch((e) => {
        log("error", `could not subscribe to ${name}: ${errorText(e)}`);
        return undefined;
      }),
    );

    commands
      .loadNodeConfig()
      .then(async (reply) => {
        const loaded = preferencesFrom(reply);
        let launchAtLogin = loaded.launchAtLogin;
        try {
          launchAtLogin = (await autostart.isEnabled()) === true;
        } catch {
          // keep the stored value
        }
        if (disposed) return;
        setPreferences({ ...loaded, launchAtLogin });
        setPreferencesLoaded(true);
      })
      .catch((e) => {
        loadFailed.current = true;
        log("error", errorText(e));
      });
    commands
      .nodeRunning()
      .then((running) => {
        if (!disposed) setNodeStatus((s) => ({ ...s, running: running === true }));
      })
      .catch((e) => log("error", errorText(e)));
    commands
      .authStatus()
      .then((reply) => {
        if (!disposed) setSignedIn(asObject(reply).signed_in === true);
      })
      .catch((e) => log("error", errorText(e)));

    return () => {
      disposed = true;
      for (const s of subscriptions) void s.then((unlisten) => unlisten?.()).catch(() => undefined);
    };
  }, [log, merge]);

  // Save 250 ms after the last change; a newer change cancels the pending save.
  useEffect(() => {
    if (!preferencesLoaded) return;
    const config = preferences;
    const timer = window.setTimeout(() => {
      const seq = ++saveSeq.current;
      commands
        .saveNodeConfig(config)
        .then(() => {
          if (seq !== saveSeq.current) return;
          setSaveError("");
        })
        .catch((e) => {
          const text = errorText(e);
          log("error", text);
          if (seq === saveSeq.current) setSaveError(text);
        });
    }, SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [preferences, preferencesLoaded, log]);

  // The origin follows the field once an edit has rested as long as a save waits.
  useEffect(() => {
    const url = preferences.zundraUrl;
    if (!preferencesLoaded || !isUsableZundraUrl(url)) return;
    const timer = window.setTimeout(() => setZundraOrigin(url), SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [preferences.zundraUrl, preferencesLoaded]);

  const loadProjects = useCallback(async () => {
    const { signedIn: isSignedIn, activeOrigin: baseUrl } = latest.current;
    if (!isSignedIn || baseUrl === "") return;
    const seq = ++projectsSeq.current;
    const token = beginBusy("projects");
    setProjectsError("");
    try {
      const [projectReply, pairingReply] = await Promise.all([
        commands.zundraProjects(baseUrl),
        commands.zundraPairings(baseUrl),
      ]);
      if (seq === projectsSeq.current) {
        const list = asObject(projectReply).projects;
        setProjects(Array.isArray(list) ? list.map((p) => asObject(p)) : []);
        setPairings(pairingsFrom(asObject(pairingReply).local));
      }
    } catch (e) {
      if (seq === projectsSeq.current) setProjectsError(errorText(e));
    } finally {
      endBusy(token);
    }
  }, [beginBusy, endBusy]);

  const refreshActivity = useCallback(async () => {
    const { signedIn: isSignedIn, activeOrigin: baseUrl } = latest.current;
    if (!isSignedIn || baseUrl === "") return;
    try {
      const reply = await commands.refreshZundraActivity(baseUrl);
      setActivityError("");
      merge(activitiesFromServiceReply(reply, baseUrl) ?? []);
    } catch (e) {
      const text = errorText(e);
      log("warn", text);
      setActivityError(text);
    }
  }, [log, merge]);

  // Reload when the user signs in and when a new Zundra origin has rested, never per keystroke.
  useEffect(() => {
    if (signedIn && preferencesLoaded && zundraOrigin !== "") {
      void loadProjects();
      void refreshActivity();
    }
  }, [signedIn, preferencesLoaded, zundraOrigin, loadProjects, refreshActivity]);

  // An action with a busy marker; failures go to the log unless the action handles them.
  async function act(marker: string, run: () => Promise<void>) {
    const token = beginBusy(marker);
    try {
      await run();
    } finally {
      endBusy(token);
    }
  }

  const startNode = () =>
    act("start", async () => {
      try {
        setConnectionError("");
        await commands.startNode(deviceNameForNode(preferences), preferences.models, preferences.relayUrl);
        setGateHeld(false);
      } catch (e) {
        log("error", errorText(e));
      }
    });
  const drainNode = () =>
    act("drain", async () => {
      try {
        await commands.drainNode();
        setGateHeld(true);
      } catch (e) {
        log("warn", errorText(e));
      }
    });
  const resumeNode = () =>
    act("resume", async () => {
      try {
        await commands.resumeNode();
        setGateHeld(false);
      } catch (e) {
        log("warn", errorText(e));
      }
    });
  const stopNode = () =>
    act("stop", async () => {
      try {
        await commands.stopNode();
      } catch (e) {
        log("warn", errorText(e));
      }
    });

  const signIn = () =>
    act("auth", async () => {
      setAuthFlow({ status: "starting" });
      try {
        const start = await commands.deviceAuthStart();
        const complete = start.verification_uri_complete;
        const verifyUrl = typeof complete === "string" && complete !== "" ? complete : start.verification_uri;
        setAuthFlow({ status: "pending", userCode: start.user_code, verifyUrl });
        openUrl(verifyUrl).catch(() => undefined);
        await commands.deviceAuthPoll(start.device_code, start.interval, start.expires_in);
        setSignedIn(true);
        setAuthFlow({ status: "idle" });
        // A node whose agent ended for a new sign-in still runs: show its real state so it can
        // be stopped (or drained) rather than offering a start that would be refused.
        commands
          .nodeRunning()
          .then((running) => setNodeStatus((s) => ({ ...s, running: running === true })))
          .catch(() => undefined);
      } catch (e) {
        setAuthFlow({ status: "failed", message: errorText(e) });
      }
    });

  const pairProject = (project: Project) => {
    const projectId = asText(project.id);
    const baseUrl = activeOrigin;
    if (baseUrl === "") return;
    return act(`pair:${projectId}`, async () => {
      try {
        const reply = await commands.pairZundraProject(
          baseUrl,
          projectId,
          typeof project.title === "string" ? project.title : "",
          deviceNameForNode(preferences),
          { installed_models: preferences.installedModels, models: preferences.models },
        );
        setPairings((ps) => [...ps.filter((p) => p.projectId !== projectId), reply]);
      } catch (e) {
        setProjectsError(errorText(e));
      }
    });
  };

  const togglePairing = (pairing: Pairing) => {
    const status = pairing.status === "enabled" ? "paused" : "enabled";
    return act(`pair:${pairing.id}`, async () => {
      try {
        const reply = await commands.setZundraPairingStatus(pairing.id, status);
        setPairings((ps) => ps.map((p) => (p.id === reply.id ? reply : p)));
      } catch (e) {
        log("warn", errorText(e));
      }
    });
  };

  const unpair = (pairing: Pairing) =>
    act(`pair:${pairing.id}`, async () => {
      try {
        await commands.unpairZundraProject(pairing.id);
        setPairings((ps) => ps.filter((p) => p.id !== pairing.id));
      } catch (e) {
        log("warn", errorText(e));
      }
    });

  const scanModels = () =>
    act("models", async () => {
      try {
        const reply = asObject(await commands.discoverModels());
        setModelsError("");
        editPreferences((p) => ({
          ...p,
          models: stringsFrom(reply.capabilityModels),
          installedModels: stringsFrom(reply.installedModels),
        }));
      } catch (e) {
        const text = errorText(e);
        log("error", text);
        setModelsError(text);
      }
    });

  const setLaunchAtLogin = async (enabled: boolean) => {
    try {
      await (enabled ? autostart.enable() : autostart.disable());
      editPreferences((p) => ({ ...p, launchAtLogin: enabled }));
    } catch (e) {
      log("warn", errorText(e));
    }
  };

  const restartExecutor = () => {
    commands.restartZundraExecutor().catch((e) => log("warn", errorText(e)));
  };

  const signOut = async () => {
    try {
      await commands.signOut();
      projectsSeq.current++; // a load still in flight must not fill the lists again
      setSignedIn(false);
      setProjects([]);
      setPairings([]);
    } catch (e) {
      log("warn", errorText(e));
    }
  };

  const loadDiagnostics = async () => {
    try {
      const lines = stringsFrom(await commands.zundraDiagnostics());
      setDiagnosticLines(diagnosticsText(lines, latest.current.logs, MAX_DIAGNOSTIC_LINES));
    } catch (e) {
      log("warn", errorText(e));
    }
  };

  const openActivity = (href: string) => {
    openUrl(href).catch((e) => log("warn", errorText(e)));
  };

  const connected = nodeStatus.connected === true;
  const running = nodeStatus.running === true;
  const draining = zundraStatus.phase === "draining" || (gateHeld && running);
  const statusClass = connected ? "online" : running ? "connecting" : "offline";
  const statusLine = draining
    ? "draining"
    : connected
      ? "online"
      : (typeof nodeStatus.message === "string" && nodeStatus.message) || "stopped";
  const headerDisabled = busyAction !== "";

  let screen;
  if (authFlow.status === "pending") {
    screen = (
      <section className="device-auth">
        <p>{ACCOUNT_DOMAIN}/device</p>
        <strong className="user-code">{authFlow.userCode}</strong>
        <button
          type="button"
          className="command"
          onClick={() => {
            if (authFlow.verifyUrl) openUrl(authFlow.verifyUrl).catch(() => undefined);
          }}
        >
          <ExternalLink size={16} aria-hidden="true" />
          Open {ACCOUNT_DOMAIN}
        </button>
      </section>
    );
  } else if (signedIn) {
    screen = (
      <>
        <nav className="tabs" aria-label="Node views">
          {TABS.map(({ name, label, Icon }) => (
            <button
              key={name}
              type="button"
              className={activeTab === name ? "active" : undefined}
              aria-label={label}
              title={label}
              onClick={() => setActiveTab(name)}
            >
              <Icon size={16} aria-hidden="true" />
              <span>{label}</span>
            </button>
          ))}
        </nav>
        {connectionError !== "" && running && !connected && <Notice kind="error">{connectionError}</Notice>}
        {activeTab === "activity" && (
          <ActivityView
            zundraStatus={zundraStatus}
            runtimeStatus={runtimeStatus}
            activities={activities}
            zundraOrigin={activeOrigin}
            error={activityError}
            onRefresh={() => void refreshActivity()}
            onOpen={openActivity}
          />
        )}
        {activeTab === "projects" && (
          <ProjectsView
            projects={projects}
            pairings={pairings}
            projectsError={projectsError}
            isBusy={isBusy}
            onRefresh={() => void loadProjects()}
            onPair={(p) => void pairProject(p)}
            onToggle={(p) => void togglePairing(p)}
            onUnpair={(p) => void unpair(p)}
          />
        )}
        {activeTab === "models" && (
          <ModelsView
            preferences={preferences}
            modelFilter={modelFilter}
            onFilter={setModelFilter}
            scanning={isBusy("models")}
            error={modelsError}
            running={running}
            onScan={() => void scanModels()}
          />
        )}
        {activeTab === "settings" && (
          <SettingsView
            preferences={preferences}
            runtimeStatus={runtimeStatus}
            running={running}
            diagnosticLines={diagnosticLines}
            saveError={saveError}
            onEdit={editPreferences}
            onLaunchAtLogin={(v) => void setLaunchAtLogin(v)}
            onRestartExecutor={restartExecutor}
            onSignOut={() => void signOut()}
            onOpenDiagnostics={() => void loadDiagnostics()}
          />
        )}
      </>
    );
  } else {
    screen = (
      <section className="signed-out">
        <Server size={32} strokeWidth={1.5} aria-hidden="true" />
        <h2>Sign in to this Node</h2>
        <button type="button" className="command primary" disabled={busyAction !== ""} onClick={() => void signIn()}>
          {authFlow.status === "starting" ? (
            <LoaderCircle size={16} className="spin" aria-hidden="true" />
          ) : (
            <Link size={16} aria-hidden="true" />
          )}
          Sign in with {ACCOUNT_DOMAIN}
        </button>
        {authFlow.status === "failed" && <p className="auth-error">{authFlow.message}</p>}
      </section>
    );
  }

  return (
    <main className="console-shell">
      <header className="app-header">
        <div className="identity">
          <span className={`status-mark ${statusClass}`} aria-hidden="true" />
          <div>
            <h1>vesk.run Node</h1>
            <p className="status-line">{statusLine}</p>
          </div>
        </div>
        {signedIn && (
          <div className="header-actions">
            {running ? (
              <>
                {draining ? (
                  <button type="button" className="command" disabled={headerDisabled} onClick={() => void resumeNode()}>
                    <Play size={16} aria-hidden="true" />
                    Resume
                  </button>
                ) : (
                  <button type="button" className="command" disabled={headerDisabled} onClick={() => void drainNode()}>
                    <Pause size={16} aria-hidden="true" />
                    Drain
                  </button>
                )}
                <button
                  type="button"
                  className="icon-button danger"
                  title="Stop after current job"
                  aria-label="Stop after current job"
                  disabled={headerDisabled}
                  onClick={() => void stopNode()}
                >
                  <Square size={16} fill="currentColor" aria-hidden="true" />
                </button>
              </>
            ) : (
              <button type="button" className="command primary" disabled={headerDisabled} onClick={() => void startNode()}>
                <Play size={16} fill="currentColor" aria-hidden="true" />
                Start Node
              </button>
            )}
          </div>
        )}
      </header>
      {screen}
    </main>
  );
}
