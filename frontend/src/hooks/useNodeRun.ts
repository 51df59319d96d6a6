import { useCallback, useState } from "react";
import { asObject } from "../activity";
import { commands, errorText } from "../bridge";
import { deviceNameForNode } from "../prefs";
import type { LogEntry, NodePreferences, NodeStatus } from "../types";
import type { Act } from "./useBusy";
import type { Log } from "./useNodeLog";

// How the node logs the end of a relay connection, with the reason after it.
const CONNECTION_ENDED = "connection ended: ";

// The node's run state and the header's start, drain, resume and stop.
export function useNodeRun(preferences: NodePreferences, zundraPhase: string, act: Act, log: Log) {
  const [nodeStatus, setNodeStatus] = useState<NodeStatus>({ connected: false, running: false });
  // The last "connection ended: ..." the node logged while it runs unconnected, so that a
  // refused certificate is visible without opening Diagnostics.
  const [connectionError, setConnectionError] = useState("");
  // drain_node closes the gate until resume_node or the next start, even when the supervisor
  // answers the drain with "idle" at once; the page keeps offering Resume for that long.
  const [gateHeld, setGateHeld] = useState(false);

  const onNodeStatus = useCallback((payload: unknown) => {
    const status = { connected: false, running: false, ...asObject(payload) } as NodeStatus;
    setNodeStatus(status);
    if (status.connected === true || status.running !== true) setConnectionError("");
    return status;
  }, []);
  const onLogEntry = useCallback((entry: LogEntry) => {
    if (entry.level === "error" && entry.message.startsWith(CONNECTION_ENDED)) setConnectionError(entry.message);
  }, []);

  const setRunning = useCallback((running: unknown) => {
    setNodeStatus((s) => ({ ...s, running: running === true }));
  }, []);
  const loadRunning = useCallback(
    (alive: () => boolean) => {
      commands
        .nodeRunning()
        .then((running) => {
          if (alive()) setRunning(running);
        })
        .catch((e) => log("error", errorText(e)));
    },
    [log, setRunning],
  );
  // A node whose agent ended for a new sign-in still runs: show its real state so it can be
  // stopped (or drained) rather than offering a start that would be refused.
  const refreshRunning = useCallback(() => {
    commands
      .nodeRunning()
      .then(setRunning)
      .catch(() => undefined);
  }, [setRunning]);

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
  // Drain closes the gate and resume opens it; a refusal only goes to the log.
  const gateAction = (marker: string, command: () => Promise<unknown>, held: boolean) =>
    act(marker, async () => {
      try {
        await command();
        setGateHeld(held);
      } catch (e) {
        log("warn", errorText(e));
      }
    });
  const drainNode = () => gateAction("drain", () => commands.drainNode(), true);
  const resumeNode = () => gateAction("resume", () => commands.resumeNode(), false);
  const stopNode = () =>
    act("stop", async () => {
      try {
        await commands.stopNode();
      } catch (e) {
        log("warn", errorText(e));
      }
    });

  const connected = nodeStatus.connected === true;
  const running = nodeStatus.running === true;
  const draining = zundraPhase === "draining" || (gateHeld && running);
  const statusClass = connected ? "online" : running ? "connecting" : "offline";
  const statusLine = draining
    ? "draining"
    : connected
      ? "online"
      : (typeof nodeStatus.message === "string" && nodeStatus.message) || "stopped";
  // Shown only while the node runs unconnected.
  const connectionNotice = running && !connected ? connectionError : "";
  return {
    connected,
    running,
    draining,
    statusClass,
    statusLine,
    connectionNotice,
    onNodeStatus,
    onLogEntry,
    loadRunning,
    refreshRunning,
    startNode,
    drainNode,
    resumeNode,
    stopNode,
  };
}
