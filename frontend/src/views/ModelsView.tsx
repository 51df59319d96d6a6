import { useMemo } from "react";
import { Cpu, RefreshCw, Search } from "lucide-react";
import { filterModels } from "../prefs";
import type { NodePreferences } from "../types";
import { EmptyState, Notice, ViewHeading } from "./common";

interface Props {
  preferences: NodePreferences;
  modelFilter: string;
  onFilter: (text: string) => void;
  scanning: boolean;
  // Why the last scan failed, or empty.
  error: string;
  running: boolean;
  onScan: () => void;
}

export function ModelsView({ preferences, modelFilter, onFilter, scanning, error, running, onScan }: Props) {
  const installed = preferences.installedModels;
  const shown = useMemo(() => filterModels(installed, modelFilter), [installed, modelFilter]);
  return (
    <section className="view" aria-labelledby="models-heading">
      <ViewHeading
        view="models"
        title="Local models"
        subtitle={`${installed.length} installed`}
        action={
          <button type="button" className="command compact" disabled={scanning || running} onClick={onScan}>
            <RefreshCw size={15} className={scanning ? "spin" : undefined} aria-hidden="true" />
            Scan
          </button>
        }
      />
      <label className="search-field">
        <Search size={15} aria-hidden="true" />
        <input
          type="text"
          placeholder="Filter models"
          aria-label="Filter models"
          value={modelFilter}
          onChange={(e) => onFilter(e.target.value)}
        />
      </label>
      {error !== "" && <Notice kind="error">Models not scanned: {error}</Notice>}
      {shown.length === 0 ? (
        error === "" && <EmptyState icon={<Cpu size={24} aria-hidden="true" />} text="No models found" />
      ) : (
        <div className="model-list">
          {shown.map((model, index) => {
            const ready = preferences.models.includes(model);
            return (
              <div className="model-row" key={`${index}:${model}`}>
                <Cpu size={15} aria-hidden="true" />
                <span className="model-id">{model}</span>
                <span className={ready ? "ready" : "local"}>{ready ? "ready" : "local"}</span>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
