import { useEffect } from "react";
import { EVENT_NAMES, errorText, listen, type EventName, type Unlisten } from "../bridge";
import type { Log } from "./useNodeLog";

export type EventHandlers = Record<EventName, (payload: unknown) => void>;

// Start-up: subscribe to every event, then fetch the current state. Each loader is handed a test
// that turns false once the page has let go, so a late answer changes nothing. The handlers and
// loaders should keep their identity, or the page subscribes again.
export function useNodeEvents(handlers: EventHandlers, loaders: ((alive: () => boolean) => void)[], log: Log) {
  useEffect(() => {
    let disposed = false;
    const subscriptions: Promise<Unlisten | undefined>[] = EVENT_NAMES.map((name) =>
      listen(name, (payload) => {
        if (!disposed) handlers[name](payload);
      }).catch((e) => {
        log("error", `could not subscribe to ${name}: ${errorText(e)}`);
        return undefined;
      }),
    );
    for (const load of loaders) load(() => !disposed);

    return () => {
      disposed = true;
      for (const s of subscriptions) void s.then((unlisten) => unlisten?.()).catch(() => undefined);
    };
  }, [handlers, loaders, log]);
}
