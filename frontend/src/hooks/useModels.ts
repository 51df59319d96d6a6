import { useState } from "react";
import { asObject } from "../activity";
import { commands, errorText } from "../bridge";
import { stringsFrom } from "../prefs";
import type { Act } from "./useBusy";
import type { EditPreferences } from "./useConfiguration";
import type { Log } from "./useNodeLog";

// The Models view: its filter and the scan that fills the configuration's model lists.
export function useModels(act: Act, log: Log, editPreferences: EditPreferences) {
  const [modelFilter, setModelFilter] = useState("");
  // Why the last scan failed; the view shows it instead of "nothing".
  const [modelsError, setModelsError] = useState("");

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

  return { modelFilter, setModelFilter, modelsError, scanModels };
}
