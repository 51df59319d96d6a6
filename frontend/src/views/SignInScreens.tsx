import { ExternalLink, Link, LoaderCircle, Server } from "lucide-react";
import { openUrl } from "../bridge";
import { ACCOUNT_DOMAIN } from "../settings";
import type { AuthFlow } from "../types";

// While the device sign-in waits: the code to enter and the way to the verification page.
export function DeviceAuthScreen({ authFlow }: { authFlow: AuthFlow }) {
  return (
    <section className="device-auth">
      <p>{ACCOUNT_DOMAIN}/device</p>
      <strong className="user-code">{authFlow.userCode}</strong>
      <button
        type="button"
        className="command"
        onClick={() => {
          if (authFlow.verifyUrl) openUrl(authFlow.verifyUrl).catch(() => undefined);
        }}
      >
        <ExternalLink size={16} aria-hidden="true" />
        Open {ACCOUNT_DOMAIN}
      </button>
    </section>
  );
}

interface SignedOutProps {
  authFlow: AuthFlow;
  disabled: boolean;
  onSignIn: () => void;
}

export function SignedOutScreen({ authFlow, disabled, onSignIn }: SignedOutProps) {
  return (
    <section className="signed-out">
      <Server size={32} strokeWidth={1.5} aria-hidden="true" />
      <h2>Sign in to this Node</h2>
      <button type="button" className="command primary" disabled={disabled} onClick={onSignIn}>
        {authFlow.status === "starting" ? (
          <LoaderCircle size={16} className="spin" aria-hidden="true" />
        ) : (
          <Link size={16} aria-hidden="true" />
        )}
        Sign in with {ACCOUNT_DOMAIN}
      </button>
      {authFlow.status === "failed" && <p className="auth-error">{authFlow.message}</p>}
    </section>
  );
}
