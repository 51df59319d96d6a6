import { Fragment } from "react";
import { Activity, ExternalLink, Film, RefreshCw, Server } from "lucide-react";
import { isZundraLink, relativeTime, stateTone, type ActivityItem } from "../activity";
import type { RuntimeStatus, ZundraStatus } from "../types";
import { EmptyState, Notice, ViewHeading } from "./common";

const DETAILS: [string, keyof ActivityItem][] = [
  ["Model", "model"],
  ["Workflow", "workflow"],
  ["Conditioning", "conditioning"],
  ["Soundtrack", "soundtrack"],
  ["Clips", "clipTally"],
  ["Elapsed", "elapsed"],
  ["Heartbeat", "heartbeat"],
];

interface Props {
  zundraStatus: ZundraStatus;
  runtimeStatus: RuntimeStatus | undefined;
  activities: ActivityItem[];
  zundraOrigin: string;
  // Why the last refresh failed, or empty.
  error: string;
  onRefresh: () => void;
  onOpen: (href: string) => void;
}

export function ActivityView({ zundraStatus, runtimeStatus, activities, zundraOrigin, error, onRefresh, onOpen }: Props) {
  const warning = typeof runtimeStatus?.updateWarning === "string" ? runtimeStatus.updateWarning.trim() : "";
  const subtitle = typeof zundraStatus.message === "string" ? zundraStatus.message : "";
  return (
    <section className="view" aria-labelledby="activity-heading">
      <ViewHeading
        view="activity"
        title="Execution activity"
        subtitle={subtitle}
        action={
          <button type="button" className="icon-button" title="Refresh activity" aria-label="Refresh activity" onClick={onRefresh}>
            <RefreshCw size={16} aria-hidden="true" />
          </button>
        }
      />
      {warning !== "" && <Notice kind="warning">{warning}</Notice>}
      {error !== "" && <Notice kind="error">Activity not refreshed: {error}</Notice>}
      <div className="activity-list">
        {activities.length === 0 ? (
          error === "" && 
<EmptyState icon={<Activity size={24} aria-hidden="true" />} text="No recent work" />
        ) : (
          activities.map((item) => (
            <ActivityCard key={item.id} item={item} zundraOrigin={zundraOrigin} onOpen={onOpen} />
          ))
        )}
      </div>
    </section>
  );
}

function ActivityCard({ item, zundraOrigin, onOpen }: { item: ActivityItem; zundraOrigin: string; onOpen: (href: string) => void }) {
  const stageLine = [item.stage ?? "", item.window ?? ""].filter((t) => t !== "").join(" · ");
  const details = DETAILS.filter(([, key]) => typeof item[key] === "string" && item[key] !== "");
  const href = item.href;
  const canOpen = href !== undefined && item.status === "succeeded" && isZundraLink(href, zundraOrigin);
  return (
    <article className="activity-card">
      <div className="activity-topline">
        <span className={`source-badge ${item.source}`}>
          {item.source === "zundra" ? <Film size={13} aria-hidden="true" /> : <Server size={13} aria-hidden="true" />}
          {item.source}
        </span>
        <span className={`state-pill ${stateTone(item.status)}`}>{item.status}</span>
        <time>{relativeTime(item.updatedAt)}</time>
      </div>
      <div className="activity-title">
        <div>
          <h3>{item.title}</h3>
          <p>{item.subtitle}</p>
        </div>
        {canOpen && (
          <button type="button" className="icon-button" title="Open in Zundra" aria-label="Open in Zundra" onClick={() => onOpen(href)}>
            <ExternalLink size={16} aria-hidden="true" />
          </button>
        )}
      </div>
      {item.progress !== undefined && (
        <div className="progress-row">
          <div className="progress-track">
            <div className="progress-bar" style={{ width: `${Math.min(100, Math.max(0, item.progress))}%` }} />
          </div>
          <span className="progress-text">{Math.round(item.progress)}%</span>
        </div>
      )}
      {stageLine !== "" && <p className="stage-line">{stageLine}</p>}
      <dl className="activity-details">
        {details.map(([term, key]) => (
          <Fragment key={key}>
            <dt>{term}</dt>
            <dd>{item[key] as string}</dd>
          </Fragment>
        ))}
      </dl>
      {item.error !== undefined && item.error !== "" && <p className="job-error">{item.error}</p>}
    </article>
  );
}
