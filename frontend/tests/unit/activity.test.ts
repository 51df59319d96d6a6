import { describe, expect, it } from "vitest";
import {
  activitiesFromServiceReply,
  activityFromExecutorRecord,
  activityFromJobEvent,
  asNumber,
  asObject,
  asObjectOrJson,
  asText,
  clockTime,
  isOriginPath,
  isZundraLink,
  mergeActivities,
  relativeTime,
  stateTone,
  type ActivityItem,
} from "../../src/activity";

const NOW = 1_767_000_000;
const Z = "https://zundra.example";
const SCHEMA = "zundra.executor.activity.v1";

describe("reading routines", () => {
  it.each([
    [{ a: 1 }, { a: 1 }],
    [[1, 2], {}],
    [null, {}],
    ["x", {}],
    [undefined, {}],
  ])("asObject(%j)", (value, expected) => expect(asObject(value)).toEqual(expected));

  it.each([
    ["  hi \n", "hi"],
    ["", ""],
    [5, ""],
    [null, ""],
    [{ t: "x" }, ""],
  ])("asText(%j)", (value, expected) => expect(asText(value)).toBe(expected));

  it.each([
    [42, 42],
    [-1.5, -1.5],
    [" 12.5 ", 12.5],
    ["", 0],
    ["  ", 0],
    ["12px", undefined],
    ["Infinity", undefined],
    [true, 1],
    [false, 0],
    [null, 0],
    [undefined, undefined],
    [[3], undefined],
    [{}, undefined],
  ])("asNumber(%j)", (value, expected) => expect(asNumber(value)).toBe(expected));

  it.each([
    ['{"request":{"a":1}}', { request: { a: 1 } }],
    ["not json", {}],
    ["[1,2]", {}],
    [{ b: 2 }, { b: 2 }],
    [7, {}],
  ])("asObjectOrJson(%j)", (value, expected) => expect(asObjectOrJson(value)).toEqual(expected));

  it.each([
    [undefined, ""],
    [5, "0:05.0"],
    [75.5, "1:15.5"],
    [600, "10:00.0"],
    [0, "0:00.0"],
    [59.96, "1:00.0"],
  ])("clockTime(%j)", (value, expected) => expect(clockTime(value)).toBe(expected));
});

describe("stateTone", () => {
  it.each([
    ["done", "ok"],
    ["Finished", "ok"],
    ["succeeded", "ok"],
    ["ONLINE", "ok"],
    ["failed", "error"],
    ["error", "error"],
    ["canceled", "error"],
    ["Canceled", "error"],
    ["cancelled", "neutral"],
    ["running", "warn"],
    ["producing", "warn"],
    ["assembling", "warn"],
    ["queued", "warn"],
    ["started", "warn"],
    ["paused", "neutral"],
    ["", "neutral"],
  ])("%s -> %s", (status, tone) => expect(stateTone(status)).toBe(tone));
});

describe("relativeTime", () => {
  it.each([
    [0, "now"],
    [undefined, "now"],
    [NOW, "0s ago"],
    [NOW - 59, "59s ago"],
    [NOW - 60, "1m ago"],
    [NOW - 3599, "59m ago"],
    [NOW - 3600, "1h ago"],
    [NOW - 7 * 3600 - 5, "7h ago"],
    [NOW + 30, "0s ago"],
  ])("%j", (updatedAt, expected) => expect(relativeTime(updatedAt, NOW)).toBe(expected));
});

describe("activityFromJobEvent", () => {
  it.each([
    [
      "started with prompt and model",
      { job_id: "j1", kind: "image", state: "started", client_id: "c", prompt: "a red fox", model: "sdxl" },
      { id: "relay:j1", source: "relay", title: "a red fox", subtitle: "image", status: "started", model: "sdxl" },
    ],
    [
      "empty prompt falls back to the kind",
      { job_id: "j2", kind: "text", state: "started", prompt: "", model: null },
      { id: "relay:j2", source: "relay", title: "text", subtitle: "text", status: "started" },
    ],
    [
      "no prompt and no kind",
      { job_id: "j3", state: "failed" },
      { id: "relay:j3", source: "relay", title: "Relay job", subtitle: "relay", status: "failed" },
    ],
  ])("%s", (_name, payload, expected) => {
    expect(activityFromJobEvent(payload, NOW)).toEqual({ ...expected, updatedAt: NOW });
  });
});

describe("activityFromExecutorRecord", () => {
  it("refuses records of another schema or that are no object", () => {
    expect(activityFromExecutorRecord({ schema: "other", creation_id: "c" }, Z, NOW)).toBeUndefined();
    expect(activityFromExecutorRecord([SCHEMA], Z, NOW)).toBeUndefined();
    expect(activityFromExecutorRecord("x", Z, NOW)).toBeUndefined();
  });

  it("maps a full record", () => {
    const item = activityFromExecutorRecord(
      {
        schema: SCHEMA,
        creation_id: " cr/1 ",
        job_id: "job-9",
        project_id: "proj",
        status: "producing",
        model: "vid-2",
        workflow_mode: "continuity",
        error: "",
        stage: { progress: "42.4", label: "Rendering", kind: "render", window: 2, window_count: 5 },
        conditioning: { has_image: true, has_audio: true, audio_start_seconds: 5, audio_end_seconds: 75.5 },
      },
      Z + "/",
      NOW,
    );
    expect(item).toEqual({
      id: "zundra:creation:cr/1",
      source: "zundra",
      title: "cr/1",
      subtitle: "proj",
      status: "producing",
      progress: 42.4,
      stage: "Rendering",
      window: "Window 2 of 5",
      model: "vid-2",
      workflow: "continuity",
      conditioning: "image + audio",
      soundtrack: "0:05.0 - 1:15.5",
      href: `${Z}/create/cr%2F1`,
      updatedAt: NOW,
    });
  });

  it.each([
    [
      "project id only",
      { project_id: "P" },
      { id: "zundra:job:P", title: "Zundra production", subtitle: "P", status: "running" },
    ],
    ["job id, event as status", { job_id: "J", event: "finished" }, { id: "zundra:job:J", title: "J", status: "finished" }],
    ["window without count", { job_id: "J", stage: { window: 2 } }, { window: "Window 2" }],
    ["window 0", { job_id: "J", stage: { window: 0, window_count: 3 } }, { window: undefined }],
    ["stage kind as stage text", { job_id: "J", stage: { kind: "encode" } }, { stage: "encode" }],
    [
      "audio without start has no soundtrack",
      { job_id: "J", conditioning: { has_audio: true } },
      { conditioning: "audio", soundtrack: undefined },
    ],
    ["has_image must be true itself", { job_id: "J", conditioning: { has_image: "yes" } }, { conditioning: undefined }],
    ["no creation, no link", { job_id: "J" }, { href: undefined }],
  ])("%s", (_name, fields, expected) => {
    const item = activityFromExecutorRecord({ schema: SCHEMA, ...fields }, Z, NOW);
    expect(item).toMatchObject(expected);
    for (const [key, value] of Object.entries(expected)) if (value === undefined) expect(item?.[key as keyof ActivityItem]).toBeUndefined();
  });
});

describe("activityFromServiceRecord", () => {
  const base = { creation: { id: "c1" } };
  const map = (record: unknown) => activitiesFromServiceReply({ activities: [record] }, Z, NOW)?.[0];

  it("skips records without a creation id", () => {
    expect(activitiesFromServiceReply({ activities: [{ creation: {} }, "x", null, { creation: { id: " " } }] }, Z, NOW)).toEqual([]);
  });

  it("changes nothing for a reply without an activities list", () => {
    expect(activitiesFromServiceReply({ activities: "no" }, Z, NOW)).toBeUndefined();
    expect(activitiesFromServiceReply(null, Z, NOW)).toBeUndefined();
  });

  it("maps a full record", () => {
    const item = map({
      updated_at: NOW - 30,
      project: { id: "p1", title: "Trailer" },
      creation: { id: "c1", title: "Opening shot", status: "producing", progress: 40, phase: "clips", href: "/create/c1" },
      production: { summary: { total: 4, succeeded: 3 }, executor: { status: "alive", age_seconds: 7 } },
      active_job: {
        status: "running",
        started_at: NOW - 95,
        model: "vid-2",
        stage: { label: "Window render", window: 3 },
        metadata: {
          request: { continuity_workflow: { mode: "chain", windows: [1, 2, 3, 4] }, reference_asset_ids: ["a"], audio_r2_key: "k", audio_start_seconds: 5, audio_end_seconds: 65 },
        },
      },
    });
    expect(item).toEqual({
      id: "zundra:creation:c1",
      source: "zundra",
      title: "Opening shot",
      subtitle: "Trailer",
      status: "producing",
      progress: 40,
      stage: "Window render",
      window: "Window 3 of 4",
      model: "vid-2",
      workflow: "chain",
      conditioning: "image + audio",
      soundtrack: "0:05.0 - 1:05.0",
      clipTally: "3/4 clips",
      elapsed: "95s",
      heartbeat: "alive · 7s",
      href: `${Z}/create/c1`,
      updatedAt: NOW - 30,
    });
  });

  it.each([
    ["defaults", base, { title: "c1", subtitle: "Zundra", status: "queued", updatedAt: NOW }],
    ["project id as subtitle", { ...base, project: { id: "p9" } }, { subtitle: "p9" }],
    ["job status", { ...base, active_job: { status: "running" } }, { status: "running" }],
    ["job progress", { ...base, active_job: { progress: "12" } }, { progress: 12 }],
    ["phase as stage", { creation: { id: "c1", phase: "assembling" } }, { stage: "assembling" }],
    [
      "metadata as JSON text with audio url",
      { ...base, active_job: { metadata: JSON.stringify({ request: { audio_url: "https://a/b.wav", audio_start_seconds: 75.5 } }) } },
      { conditioning: "audio", soundtrack: "1:15.5 - " },
    ],
    ["summary without succeeded", { ...base, production: { summary: { total: 4 } } }, { clipTally: "0/4 clips" }],
    [
      "stage from the local executor when the job's is empty",
      { ...base, active_job: { stage: {}, metadata: { local_executor: { stage: { label: "Upscale", window: 1, window_count: 2 } } } } },
      { stage: "Upscale", window: "Window 1 of 2" },
    ],
    ["elapsed never negative", { ...base, active_job: { started_at: NOW + 50 } }, { elapsed: "0s" }],
    ["heartbeat age defaults to 0", { ...base, production: { executor: { status: "stale" } } }, { heartbeat: "stale · 0s" }],
    ["job image flag", { ...base, active_job: { has_image: true } }, { conditioning: "image" }],
    ["input image key", { ...base, active_job: { metadata: { request: { input_image_r2_key: "k" } } } }, { conditioning: "image" }],
    ["textual updated_at", { ...base, updated_at: " 1700 " }, { updatedAt: 1700 }],
  ])("%s", (_name, record, expected) => {
    expect(map(record)).toMatchObject(expected);
  });

  it.each([
    ["/create/c1", `${Z}/create/c1`],
    ["@evil.example/x", undefined],
    ["//evil.example/x", undefined],
    ["/\\evil.example", undefined],
    ["https://evil.example/", undefined],
    ["", undefined],
  ])("link %j", (href, expected) => {
    expect(map({ creation: { id: "c1", href } })?.href).toBe(expected);
  });

  it("builds no link without a Zundra origin", () => {
    expect(activitiesFromServiceReply({ activities: [{ creation: { id: "c1", href: "/c" } }] }, "", NOW)?.[0].href).toBeUndefined();
    expect(activityFromExecutorRecord({ schema: SCHEMA, creation_id: "c" }, "", NOW)?.href).toBeUndefined();
  });
});

describe("links", () => {
  it.each([
    ["/create/x", true],
    ["//host", false],
    ["create/x", false],
    ["/\\host", false],
  ])("isOriginPath(%j)", (path, ok) => expect(isOriginPath(path)).toBe(ok));

  it.each([
    [`${Z}/create/x`, Z, true],
    [`${Z}/create/x`, "", false],
    ["https://other.example/create/x", Z, false],
    ["https://zundra.example@other.example/", Z, false],
    ["javascript:alert(1)", Z, false],
  ])("isZundraLink(%j, %j)", (href, origin, ok) => expect(isZundraLink(href, origin)).toBe(ok));
});

describe("mergeActivities", () => {
  const item = (id: string, updatedAt: number, extra: Partial<ActivityItem> = {}): ActivityItem => ({
    id,
    source: "relay",
    title: id,
    subtitle: "s",
    status: "started",
    updatedAt,
    ...extra,
  });

  it("turns a started relay card into its done state", () => {
    const started = activityFromJobEvent({ job_id: "j", kind: "image", state: "started", prompt: "fox", model: "sdxl" }, NOW);
    const done = activityFromJobEvent({ job_id: "j", kind: "image", state: "done" }, NOW + 5);
    const list = mergeActivities(mergeActivities([], [started]), [done]);
    expect(list).toEqual([{ id: "relay:j", source: "relay", title: "image", subtitle: "image", status: "done", updatedAt: NOW + 5 }]);
    expect("model" in list[0]).toBe(false);
  });

  it("keeps the fields the new source does not build", () => {
    const fromService = activitiesFromServiceReply(
      { activities: [{ updated_at: NOW, creation: { id: "c1", title: "Nice title" }, production: { summary: { total: 2, succeeded: 1 }, executor: { status: "alive", age_seconds: 3 } }, active_job: { started_at: NOW - 10 } }] },
      Z,
      NOW,
    )!;
    const fromExecutor = activityFromExecutorRecord({ schema: SCHEMA, creation_id: "c1", status: "producing" }, Z, NOW + 1)!;
    const [merged] = mergeActivities(mergeActivities([], fromService), [fromExecutor]);
    expect(merged).toMatchObject({ title: "c1", status: "producing", clipTally: "1/2 clips", elapsed: "10s", heartbeat: "alive · 3s" });
  });

  it("orders by time, newest first, keeping merge order for equal times", () => {
    const list = mergeActivities([item("a", 10), item("b", 20)], [item("c", 10), item("a", 30), item("d", 20)]);
    expect(list.map((i) => i.id)).toEqual(["a", "b", "d", "c"]);
  });

  it("keeps the 80 newest of 81", () => {
    const items = Array.from({ length: 81 }, (_, n) => item(`i${n}`, 1000 + ((n * 37) % 81)));
    const list = mergeActivities([], items);
    expect(list).toHaveLength(80);
    expect(list.some((i) => i.updatedAt === 1000)).toBe(false);
    expect(list[0].updatedAt).toBe(1080);
  });

  it("does not change the current list", () => {
    const current = [item("a", 1)];
    mergeActivities(current, [item("a", 2, { status: "done" })]);
    expect(current).toEqual([item("a", 1)]);
  });
});
