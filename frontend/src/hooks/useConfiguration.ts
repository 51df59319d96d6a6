import { useCallback, useEffect, useRef, useState } from "react";
import { autostart, commands, errorText } from "../bridge";
import { preferencesFrom } from "../prefs";
import { defaultPreferences, SAVE_DELAY_MS } from "../settings";
import type { NodePreferences } from "../types";
import type { Log } from "./useNodeLog";

export type EditPreferences = (change: (p: NodePreferences) => NodePreferences) => void;

// The node's configuration: loaded once at start-up, saved after every change has rested.
export function useConfiguration(log: Log) {
  const [preferences, setPreferences] = useState<NodePreferences>(defaultPreferences);
  const [preferencesLoaded, setPreferencesLoaded] = useState(false);
  // The last save's refusal, shown in Settings until a later save succeeds.
  const [saveError, setSaveError] = useState("");
  const saveSeq = useRef(0);
  const loadFailed = useRef(false);

  // Changes made by the user. After a failed start-up load these are what enables saving, so the
  // page defaults are never written over the stored file unless the user asked for it.
  const editPreferences: EditPreferences = useCallback((change) => {
    setPreferences(change);
    if (loadFailed.current) setPreferencesLoaded(true);
  }, []);

  const loadPreferences = useCallback(
    (alive: () => boolean) => {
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
          if (!alive()) return;
          setPreferences({ ...loaded, launchAtLogin });
          setPreferencesLoaded(true);
        })
        .catch((e) => {
          loadFailed.current = true;
          log("error", errorText(e));
        });
    },
    [log],
  );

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

  const setLaunchAtLogin = async (enabled: boolean) => {
    try {
      await (enabled ? autostart.enable() : autostart.disable());
      editPreferences((p) => ({ ...p, launchAtLogin: enabled }));
    } catch (e) {
      log("warn", errorText(e));
    }
  };

  return { preferences, preferencesLoaded, editPreferences, loadPreferences, saveError, setLaunchAtLogin };
}
