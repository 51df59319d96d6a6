import { useCallback, useState } from "react";
import { commands, errorText } from "../bridge";
import { appendLog, diagnosticsText, stringsFrom } from "../prefs";
import { MAX_DIAGNOSTIC_LINES } from "../settings";
import type { LogEntry, LogLevel } from "../types";
import { useLatest } from "./useLatest";

export type Log = (level: LogLevel, message: string) => void;

// The page's log (the node's lines and its own) and the Diagnostics text built from it.
export function useNodeLog() {
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [diagnosticLines, setDiagnosticLines] = useState<string[]>([]);
  const latestLogs = useLatest(logs);

  const addEntry = useCallback((entry: LogEntry) => {
    setLogs((l) => appendLog(l, entry));
  }, []);
  const log: Log = useCallback((level, message) => addEntry({ level, message }), [addEntry]);

  const loadDiagnostics = async () => {
    try {
      const lines = stringsFrom(await commands.zundraDiagnostics());
      setDiagnosticLines(diagnosticsText(lines, latestLogs.current, MAX_DIAGNOSTIC_LINES));
    } catch (e) {
      log("warn", errorText(e));
    }
  };

  return { log, addEntry, diagnosticLines, loadDiagnostics };
}
