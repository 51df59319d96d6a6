import { useCallback, useEffect, useState } from "react";
import { asObject } from "../activity";
import { commands, errorText } from "../bridge";
import { isUsableZundraUrl } from "../prefs";
import { SAVE_DELAY_MS } from "../settings";
import type { RuntimeStatus, ZundraStatus } from "../types";
import type { Log } from "./useNodeLog";

// The companion service: its state as the node reports it, and the origin the page may talk to.
export function useZundra(zundraUrl: string, preferencesLoaded: boolean, log: Log) {
  const [zundraStatus, setZundraStatus] = useState<ZundraStatus>({
    running: false,
    phase: "stopped",
    message: "stopped",
    pairedProjects: 0,
  });
  const [runtimeStatus, setRuntimeStatus] = useState<RuntimeStatus | undefined>(undefined);
  // The Zundra URL once it is a usable origin and has stayed unchanged for the save delay: the
  // only origin the page sends the session to. A refused save does not hold it back, since the
  // backend checks every base URL again.
  const [zundraOrigin, setZundraOrigin] = useState("");

  // The origin follows the field once an edit has rested as long as a save waits.
  useEffect(() => {
    const url = zundraUrl;
    if (!preferencesLoaded || !isUsableZundraUrl(url)) return;
    const timer = window.setTimeout(() => setZundraOrigin(url), SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [zundraUrl, preferencesLoaded]);

  const onZundraStatus = useCallback((payload: unknown) => setZundraStatus(asObject(payload) as ZundraStatus), []);
  const onRuntimeStatus = useCallback((payload: unknown) => setRuntimeStatus(asObject(payload)), []);

  const restartExecutor = () => {
    commands.restartZundraExecutor().catch((e) => log("warn", errorText(e)));
  };

  // While the field holds an edit that has not rested yet, nothing goes to any Zundra origin.
  const activeOrigin = zundraUrl === zundraOrigin ? zundraOrigin : "";
  return { zundraStatus, runtimeStatus, zundraOrigin, activeOrigin, onZundraStatus, onRuntimeStatus, restartExecutor };
}
