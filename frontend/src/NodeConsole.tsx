import { useEffect, useMemo, useState } from "react";
import { Activity, Cpu, Film, Settings } from "lucide-react";
import { asText } from "./activity";
import { openUrl, errorText } from "./bridge";
import { useActivity } from "./hooks/useActivity";
import { useBusy } from "./hooks/useBusy";
import { useConfiguration } from "./hooks/useConfiguration";
import { useModels } from "./hooks/useModels";
import { useNodeEvents, type EventHandlers } from "./hooks/useNodeEvents";
import { useNodeLog } from "./hooks/useNodeLog";
import { useNodeRun } from "./hooks/useNodeRun";
import { useProjects } from "./hooks/useProjects";
import { useSignIn } from "./hooks/useSignIn";
import { useZundra } from "./hooks/useZundra";
import { logEntryFrom } from "./prefs";
import type { TabName } from "./types";
import { ActivityView } from "./views/ActivityView";
import { Notice } from "./views/common";
import { ModelsView } from "./views/ModelsView";
import { NodeHeader } from "./views/NodeHeader";
import { ProjectsView } from "./views/ProjectsView";
import { SettingsView } from "./views/SettingsView";
import { DeviceAuthScreen, SignedOutScreen } from "./views/SignInScreens";

const TABS: { name: TabName; label: string; Icon: typeof Activity }[] = [
  { name: "activity", label: "Activity", Icon: Activity },
  { name: "projects", label: "Projects", Icon: Film },
  { name: "models", label: "Models", Icon: Cpu },
  { name: "settings", label: "Settings", Icon: Settings },
];

export function NodeConsole() {
  const [activeTab, setActiveTab] = useState<TabName>("activity");
  const busy = useBusy();
  const { busyAction, isBusy, act } = busy;
  const { log, addEntry, diagnosticLines, loadDiagnostics } = useNodeLog();
  const config = useConfiguration(log);
  const { preferences, preferencesLoaded, editPreferences } = config;
  const zundra = useZundra(preferences.zundraUrl, preferencesLoaded, log);
  const { zundraStatus, runtimeStatus, zundraOrigin, activeOrigin } = zundra;
  const run = useNodeRun(preferences, zundraStatus.phase, act, log);
  const { running, draining } = run;
  const session = useSignIn(act, log, run.refreshRunning);
  const { signedIn, authFlow } = session;
  const activity = useActivity(signedIn, activeOrigin, log);
  const projects = useProjects(signedIn, activeOrigin, preferences, busy, log);
  const models = useModels(act, log, editPreferences);

  const { onNodeStatus, onLogEntry } = run;
  const { requireSignIn } = session;
  const { onZundraStatus, onRuntimeStatus } = zundra;
  const { onJob, onRecord, onSnapshot } = activity;
  const handlers: EventHandlers = useMemo(
    () => ({
      "node:status": (payload) => {
        const status = onNodeStatus(payload);
        if (status.authRequired === true) requireSignIn(asText(status.message) || "Sign in again.");
      },
      "node:zundra-status": onZundraStatus,
      "node:zundra-runtime": onRuntimeStatus,
      "node:job": onJob,
      "node:activity": onRecord,
      "node:activity-snapshot": onSnapshot,
      "node:log": (payload) => {
        const entry = logEntryFrom(payload);
        addEntry(entry);
        onLogEntry(entry);
      },
    }),
    [onNodeStatus, requireSignIn, onZundraStatus, onRuntimeStatus, onJob, onRecord, onSnapshot, addEntry, onLogEntry],
  );
  const { loadPreferences } = config;
  const { loadRunning } = run;
  const { loadSignIn } = session;
  const loaders = useMemo(() => [loadPreferences, loadRunning, loadSignIn], [loadPreferences, loadRunning, loadSignIn]);
  useNodeEvents(handlers, loaders, log);

  // Reload when the user signs in and when a new Zundra origin has rested, never per keystroke.
  const { loadProjects } = projects;
  const { refreshActivity } = activity;
  useEffect(() => {
    if (signedIn && preferencesLoaded && zundraOrigin !== "") {
      void loadProjects();
      void refreshActivity();
    }
  }, [signedIn, preferencesLoaded, zundraOrigin, loadProjects, refreshActivity]);

  const openActivity = (href: string) => {
    openUrl(href).catch((e) => log("warn", errorText(e)));
  };

  const headerDisabled = busyAction !== "";

  let screen;
  if (authFlow.status === "pending") {
    screen = <DeviceAuthScreen authFlow={authFlow} />;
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
        {run.connectionNotice !== "" && <Notice kind="error">{run.connectionNotice}</Notice>}
        {activeTab === "activity" && (
          <ActivityView
            zundraStatus={zundraStatus}
            runtimeStatus={runtimeStatus}
            activities={activity.activities}
            zundraOrigin={activeOrigin}
            error={activity.activityError}
            onRefresh={() => void refreshActivity()}
            onOpen={openActivity}
          />
        )}
        {activeTab === "projects" && (
          <ProjectsView
            projects={projects.projects}
            pairings={projects.pairings}
            projectsError={projects.projectsError}
            isBusy={isBusy}
            onRefresh={() => void loadProjects()}
            onPair={(p) => void projects.pairProject(p)}
            onToggle={(p) => void projects.togglePairing(p)}
            onUnpair={(p) => void projects.unpair(p)}
          />
        )}
        {activeTab === "models" && (
          <ModelsView
            preferences={preferences}
            modelFilter={models.modelFilter}
            onFilter={models.setModelFilter}
            scanning={isBusy("models")}
            error={models.modelsError}
            running={running}
            onScan={() => void models.scanModels()}
          />
        )}
        {activeTab === "settings" && (
          <SettingsView
            preferences={preferences}
            runtimeStatus={runtimeStatus}
            running={running}
            diagnosticLines={diagnosticLines}
            saveError={config.saveError}
            onEdit={editPreferences}
            onLaunchAtLogin={(v) => void config.setLaunchAtLogin(v)}
            onRestartExecutor={zundra.restartExecutor}
            onSignOut={() => void session.signOut(projects.forgetProjects)}
            onOpenDiagnostics={() => void loadDiagnostics()}
          />
        )}
      </>
    );
  } else {
    screen = (
      <SignedOutScreen authFlow={authFlow} disabled={busyAction !== ""} onSignIn={() => void session.signIn()} />
    );
  }

  return (
    <main className="console-shell">
      <NodeHeader
        statusClass={run.statusClass}
        statusLine={run.statusLine}
        signedIn={signedIn}
        running={running}
        draining={draining}
        disabled={headerDisabled}
        onStart={() => void run.startNode()}
        onDrain={() => void run.drainNode()}
        onResume={() => void run.resumeNode()}
        onStop={() => void run.stopNode()}
      />
      {screen}
    </main>
  );
}
