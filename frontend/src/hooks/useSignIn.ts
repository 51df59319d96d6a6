import { useCallback, useState } from "react";
import { asObject } from "../activity";
import { commands, errorText, openUrl } from "../bridge";
import type { AuthFlow } from "../types";
import type { Act } from "./useBusy";
import type { Log } from "./useNodeLog";

// The account session: the device sign-in flow, its state at start-up and the sign-out.
export function useSignIn(act: Act, log: Log, afterSignIn: () => void) {
  const [signedIn, setSignedIn] = useState(false);
  const [authFlow, setAuthFlow] = useState<AuthFlow>({ status: "idle" });

  const loadSignIn = useCallback(
    (alive: () => boolean) => {
      commands
        .authStatus()
        .then((reply) => {
          if (alive()) setSignedIn(asObject(reply).signed_in === true);
        })
        .catch((e) => log("error", errorText(e)));
    },
    [log],
  );
  // The node refused the stored session.
  const requireSignIn = useCallback((message: string) => {
    setSignedIn(false);
    setAuthFlow({ status: "failed", message });
  }, []);

  const signIn = () =>
    act("auth", async () => {
      setAuthFlow({ status: "starting" });
      try {
        const start = await commands.deviceAuthStart();
        const complete = start.verification_uri_complete;
        const verifyUrl = typeof complete === "string" && complete !== "" ? complete : start.verification_uri;
        setAuthFlow({ status: "pending", userCode: start.user_code, verifyUrl });
        openUrl(verifyUrl).catch(() => undefined);
        await commands.deviceAuthPoll(start.device_code, start.interval, start.expires_in);
        setSignedIn(true);
        setAuthFlow({ status: "idle" });
        afterSignIn();
      } catch (e) {
        setAuthFlow({ status: "failed", message: errorText(e) });
      }
    });

  // `forget` drops what belonged to the session, in the same turn as the sign-out.
  const signOut = async (forget: () => void) => {
    try {
      await commands.signOut();
      forget();
      setSignedIn(false);
    } catch (e) {
      log("warn", errorText(e));
    }
  };

  return { signedIn, authFlow, loadSignIn, requireSignIn, signIn, signOut };
}
