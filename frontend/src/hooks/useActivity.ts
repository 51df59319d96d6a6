import { useCallback, useState } from "react";
import {
  activitiesFromServiceReply,
  activityFromExecutorRecord,
  activityFromJobEvent,
  mergeActivities,
  type ActivityItem,
} from "../activity";
import { commands, errorText } from "../bridge";
import { useLatest } from "./useLatest";
import type { Log } from "./useNodeLog";

// The Activity list: the node's job events and executor records merged with the service's list.
export function useActivity(signedIn: boolean, activeOrigin: string, log: Log) {
  const [activities, setActivities] = useState<ActivityItem[]>([]);
  // Why the last refresh failed; the view shows it instead of "nothing".
  const [activityError, setActivityError] = useState("");
  const latest = useLatest({ signedIn, activeOrigin });

  const merge = useCallback((items: ActivityItem[]) => {
    if (items.length > 0) setActivities((current) => mergeActivities(current, items));
  }, []);

  const onJob = useCallback((payload: unknown) => merge([activityFromJobEvent(payload)]), [merge]);
  const onRecord = useCallback(
    (payload: unknown) => {
      const item = activityFromExecutorRecord(payload, latest.current.activeOrigin);
      if (item) merge([item]);
    },
    [latest, merge],
  );
  const onSnapshot = useCallback(
    (payload: unknown) => merge(activitiesFromServiceReply(payload, latest.current.activeOrigin) ?? []),
    [latest, merge],
  );

  const refreshActivity = useCallback(async () => {
    const { signedIn: isSignedIn, activeOrigin: baseUrl } = latest.current;
    if (!isSignedIn || baseUrl === "") return;
    try {
      const reply = await commands.refreshZundraActivity(baseUrl);
      setActivityError("");
      merge(activitiesFromServiceReply(reply, baseUrl) ?? []);
    } catch (e) {
      const text = errorText(e);
      log("warn", text);
      setActivityError(text);
    }
  }, [latest, log, merge]);

  return { activities, activityError, onJob, onRecord, onSnapshot, refreshActivity };
}
