import { useCallback, useRef, useState } from "react";

interface BusyMark {
  token: number;
  marker: string;
}

export type Act = (marker: string, run: () => Promise<void>) => Promise<void>;

// Every action in flight, in start order. The header stays disabled until all have ended, so a
// short action that ends first cannot re-enable it while a stop is still waiting.
export function useBusy() {
  const [busy, setBusy] = useState<BusyMark[]>([]);
  const busyToken = useRef(0);

  const beginBusy = useCallback((marker: string) => {
    const token = ++busyToken.current;
    setBusy((b) => [...b, { token, marker }]);
    return token;
  }, []);
  const endBusy = useCallback((token: number) => {
    setBusy((b) => b.filter((m) => m.token !== token));
  }, []);

  // An action with a busy marker; failures go to the log unless the action handles them.
  const act: Act = useCallback(
    async (marker, run) => {
      const token = beginBusy(marker);
      try {
        await run();
      } finally {
        endBusy(token);
      }
    },
    [beginBusy, endBusy],
  );

  const busyAction = busy.length > 0 ? busy[busy.length - 1].marker : "";
  const isBusy = (marker: string) => busy.some((b) => b.marker === marker);
  return { busyAction, isBusy, beginBusy, endBusy, act };
}
