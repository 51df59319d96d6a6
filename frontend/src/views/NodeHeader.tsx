import { Pause, Play, Square } from "lucide-react";

interface Props {
  statusClass: string;
  statusLine: string;
  // The run actions are offered only to a signed-in user.
  signedIn: boolean;
  running: boolean;
  draining: boolean;
  // While any action is in flight.
  disabled: boolean;
  onStart: () => void;
  onDrain: () => void;
  onResume: () => void;
  onStop: () => void;
}

export function NodeHeader(props: Props) {
  const { running, draining, disabled } = props;
  return (
    <header className="app-header">
      <div className="identity">
        <span className={`status-mark ${props.statusClass}`} aria-hidden="true" />
        <div>
          <h1>vesk.run Node</h1>
          <p className="status-line">{props.statusLine}</p>
        </div>
      </div>
      {props.signedIn && (
        <div className="header-actions">
          {running ? (
            <>
              {draining ? (
                <button type="button" className="command" disabled={disabled} onClick={props.onResume}>
                  <Play size={16} aria-hidden="true" />
                  Resume
                </button>
              ) : (
                <button type="button" className="command" disabled={disabled} onClick={props.onDrain}>
                  <Pause size={16} aria-hidden="true" />
                  Drain
                </button>
              )}
              <button
                type="button"
                className="icon-button danger"
                title="Stop after current job"
                aria-label="Stop after current job"
                disabled={disabled}
                onClick={props.onStop}
              >
                <Square size={16} fill="currentColor" aria-hidden="true" />
              </button>
            </>
          ) : (
            <button type="button" className="command primary" disabled={disabled} onClick={props.onStart}>
              <Play size={16} fill="currentColor" aria-hidden="true" />
              Start Node
            </button>
          )}
        </div>
      )}
    </header>
  );
}
