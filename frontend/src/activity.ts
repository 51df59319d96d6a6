// The activity feed: records from relay jobs, the Zundra executor and the Zundra service become
// cards, merged by id. Everything here is pure so the rules can be checked without a browser.
import { MAX_ACTIVITIES } from "./settings";

export interface ActivityItem {
  id: string;
  source: string;
  title: string;
  subtitle: string;
  status: string;
  progress?: number;
  stage?: string;
  window?: string;
  model?: string;
  workflow?: string;
  conditioning?: string;
  soundtrack?: string;
  clipTally?: string;
  elapsed?: string;
  heartbeat?: string;
  error?: string;
  href?: string;
  updatedAt: number;
}

type JsonObject = Record<string, unknown>;

export const EXECUTOR_ACTIVITY_SCHEMA = "zundra.executor.activity.v1";

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function asObject(value: unknown): JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as JsonObject)
    : {};
}

export function asText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

export function asNumber(value: unknown): number | undefined {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string") n = Number(value.trim()); // "" reads as 0
  else if (value === true) n = 1;
  else if (value === false || value === null) n = 0;
  else return undefined;
  return Number.isFinite(n) ? n : undefined;
}

export function asObjectOrJson(value: unknown): JsonObject {
  if (typeof value !== "string") return asObject(value);
  try {
    return asObject(JSON.parse(value));
  } catch {
    return {};
  }
}

// First non-empty text, or the empty text.
function firstText(...texts: string[]): string {
  for (const t of texts) if (t !== "") return t;
  return "";
}

function optionalText(text: string): string | undefined {
  return text === "" ? undefined : text;
}

export function clockTime(seconds: number | undefined): string {
  if (seconds === undefined) return "";
  // Round to the shown tenth first so 59.96 reads 1:00.0 rather than 0:60.0.
  const tenths = Math.round(seconds * 10) / 10;
  const minutes = Math.floor(tenths / 60);
  const rest = Math.max(0, tenths - minutes * 60);
  return `${minutes}:${rest.toFixed(1).padStart(4, "0")}`;
}

function windowText(window: number | undefined, count: number | undefined): string | undefined {
  if (window === undefined || window === 0) return undefined;
  return count !== undefined && count !== 0 ? `Window ${window} of ${count}` : `Window ${window}`;
}

function conditioningText(hasImage: boolean, hasAudio: boolean): string | undefined {
  const parts: string[] = [];
  if (hasImage) parts.push("image");
  if (hasAudio) parts.push("audio");
  return optionalText(parts.join(" + "));
}

function soundtrackText(hasAudio: boolean, start: number | undefined, end: number | undefined) {
  if (!hasAudio || start === undefined) return undefined;
  return `${clockTime(start)} - ${clockTime(end)}`;
}

// Without a known Zundra origin a path would be no link at all.
function linkOnOrigin(zundraUrl: string, path: string): string | undefined {
  const origin = zundraUrl.trim().replace(/\/+$/, "");
  return origin === "" ? undefined : origin + path;
}

// A link from the service is only kept when it is a path on the Zundra origin: anything that does
// not begin with exactly one "/" would, appended to the origin, point at another host
// ("@other.host/…") or be read as a network path.
export function isOriginPath(path: string): boolean {
  return path.startsWith("/") && !path.startsWith("//") && !path.startsWith("/\\");
}

// Whether a card's link may be handed to the system's URL handler: a web address under the
// Zundra origin the page is configured with.
export function isZundraLink(href: string, zundraUrl: string): boolean {
  let link: URL;
  let origin: URL;
  try {
    link = new URL(href);
    origin = new URL(zundraUrl);
  } catch {
    return false;
  }
  if (link.protocol !== "https:" && link.protocol !== "http:") return false;
  return link.origin === origin.origin && link.username === "" && link.password === "";
}

// Each mapping routine sets every field it builds (undefined when absent), so that a merge can
// tell the fields it owns from the ones another source filled in.

export function activityFromJobEvent(payload: unknown, now = nowSeconds()): ActivityItem {
  const p = asObject(payload);
  const kind = asText(p.kind);
  return {
    id: `relay:${asText(p.job_id)}`,
    source: "relay",
    title: firstText(asText(p.prompt), kind, "Relay job"),
    subtitle: firstText(kind, "relay"),
    status: asText(p.state),
    model: optionalText(asText(p.model)),
    updatedAt: now,
  };
}

export function activityFromExecutorRecord(
  record: unknown,
  zundraUrl: string,
  now = nowSeconds(),
): ActivityItem | undefined {
  const r = asObject(record);
  if (r.schema !== EXECUTOR_ACTIVITY_SCHEMA) return undefined;
  const stage = asObject(r.stage);
  const cond = asObject(r.conditioning);
  const creation = asText(r.creation_id);
  const job = asText(r.job_id);
  const project = asText(r.project_id);
  const hasImage = cond.has_image === true;
  const hasAudio = cond.has_audio === true;
  return {
    id: creation !== "" ? `zundra:creation:${creation}` : `zundra:job:${firstText(job, project)}`,
    source: "zundra",
    title: firstText(creation, job, "Zundra production"),
    subtitle: firstText(project, "Zundra"),
    status: firstText(asText(r.status), asText(r.event), "running"),
    progress: asNumber(stage.progress),
    stage: optionalText(firstText(asText(stage.label), asText(stage.kind))),
    window: windowText(asNumber(stage.window), asNumber(stage.window_count)),
    model: optionalText(asText(r.model)),
    workflow: optionalText(asText(r.workflow_mode)),
    error: optionalText(asText(r.error)),
    conditioning: conditioningText(hasImage, hasAudio),
    soundtrack: soundtrackText(hasAudio, asNumber(cond.audio_start_seconds), asNumber(cond.audio_end_seconds)),
    href: creation !== "" ? linkOnOrigin(zundraUrl, `/create/${encodeURIComponent(creation)}`) : undefined,
    updatedAt: now,
  };
}

export function activityFromServiceRecord(
  record: unknown,
  zundraUrl: string,
  now = nowSeconds(),
): ActivityItem | undefined {
  const r = asObject(record);
  const project = asObject(r.project);
  const creation = asObject(r.creation);
  const production = asObject(r.production);
  const summary = asObject(production.summary);
  const executor = asObject(production.executor);
  const job = asObject(r.active_job);
  const meta = asObjectOrJson(job.metadata);
  const request = asObject(meta.request);
  const local = asObject(meta.local_executor);
  const jobStage = asObject(job.stage);
  const stage = Object.keys(jobStage).length > 0 ? jobStage : asObject(local.stage);
  const continuity = asObject(request.continuity_workflow);
  const windows = Array.isArray(continuity.windows) ? continuity.windows : [];

  const id = asText(creation.id);
  if (id === "") return undefined;

  const start = asNumber(job.audio_start_seconds) ?? asNumber(request.audio_start_seconds);
  const end = asNumber(job.audio_end_seconds) ?? asNumber(request.audio_end_seconds);
  const hasImage =
    job.has_image === true ||
    asText(request.input_image_asset_id) !== "" ||
    asText(request.input_image_r2_key) !== "" ||
    (Array.isArray(request.reference_asset_ids) && request.reference_asset_ids.length > 0);
  const hasAudio =
    job.has_audio === true ||
    asText(request.audio_asset_id) !== "" ||
    asText(request.audio_r2_key) !== "" ||
    asText(request.audio_url) !== "";

  const total = asNumber(summary.total);
  const startedAt = asNumber(job.started_at);
  const executorStatus = asText(executor.status);
  const link = asText(creation.href);

  return {
    id: `zundra:creation:${id}`,
    source: "zundra",
    title: firstText(asText(creation.title), id),
    subtitle: firstText(asText(project.title), asText(project.id), "Zundra"),
    status: firstText(asText(creation.status), asText(job.status), "queued"),
    progress: asNumber(creation.progress) ?? asNumber(job.progress),
    stage: optionalText(firstText(asText(stage.label), asText(creation.phase))),
    window: windowText(asNumber(stage.window), asNumber(stage.window_count) ?? windows.length),
    model: optionalText(firstText(asText(job.model), asText(request.model))),
    workflow: optionalText(firstText(asText(job.workflow_mode), asText(continuity.mode))),
    conditioning: conditioningText(hasImage, hasAudio),
    soundtrack: soundtrackText(hasAudio, start, end),
    clipTally: total !== undefined ? `${asNumber(summary.succeeded) ?? 0}/${total} clips` : undefined,
    elapsed:
      startedAt !== undefined && startedAt !== 0 ? `${Math.max(0, Math.floor(now - startedAt))}s` : undefined,
    heartbeat:
      executorStatus !== "" ? `${executorStatus} · ${asNumber(executor.age_seconds) ?? 0}s` : undefined,
    error: optionalText(firstText(asText(creation.error), asText(job.error))),
    href: isOriginPath(link) ? linkOnOrigin(zundraUrl, link) : undefined,
    updatedAt: asNumber(r.updated_at) ?? now,
  };
}

// The "activities" list of a service reply, mapped; a reply without such a list gives nothing.
export function activitiesFromServiceReply(reply: unknown, zundraUrl: string, now = nowSeconds()) {
  const list = asObject(reply).activities;
  if (!Array.isArray(list)) return undefined;
  const items: ActivityItem[] = [];
  for (const record of list) {
    const item = activityFromServiceRecord(record, zundraUrl, now);
    if (item) items.push(item);
  }
  return items;
}

export function mergeActivities(current: ActivityItem[], incoming: ActivityItem[]): ActivityItem[] {
  const byId = new Map<string, ActivityItem>();
  for (const item of current) byId.set(item.id, item);
  for (const item of incoming) {
    const merged: Record<string, unknown> = { ...(byId.get(item.id) ?? {}), ...item };
    for (const key of Object.keys(merged)) if (merged[key] === undefined) delete merged[key];
    byId.set(item.id, merged as unknown as ActivityItem);
  }
  // Array.prototype.sort is stable, so equal times keep their merge order.
  return [...byId.values()].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, MAX_ACTIVITIES);
}

export type Tone = "ok" | "warn" | "error" | "neutral";

export function stateTone(status: string): Tone {
  switch (status.toLowerCase()) {
    case "done":
    case "finished":
    case "succeeded":
    case "online":
      return "ok";
    case "failed":
    case "error":
    case "canceled":
      return "error";
    case "running":
    case "producing":
    case "assembling":
    case "queued":
    case "started":
      return "warn";
    default:
      return "neutral";
  }
}

export function relativeTime(updatedAt: number | undefined, now = nowSeconds()): string {
  if (!updatedAt) return "now";
  const n = Math.max(0, now - updatedAt);
  if (n < 60) return `${Math.floor(n)}s ago`;
  if (n < 3600) return `${Math.floor(n / 60)}m ago`;
  return `${Math.floor(n / 3600)}h ago`;
}
