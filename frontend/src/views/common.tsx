import type { ReactNode } from "react";
import { CircleAlert, TriangleAlert } from "lucide-react";

export function ViewHeading(props: { view: string; title: string; subtitle: string; action?: ReactNode }) {
  return (
    <div className="view-heading">
      <div>
        <h2 id={`${props.view}-heading`}>{props.title}</h2>
        <p>{props.subtitle}</p>
      </div>
      {props.action}
    </div>
  );
}

export function Notice(props: { kind: "warning" | "error"; children: ReactNode }) {
  const Icon = props.kind === "error" ? CircleAlert : TriangleAlert;
  return (
    <div className={`notice ${props.kind}`} role={props.kind === "error" ? "alert" : "status"}>
      <Icon size={16} aria-hidden="true" />
      <span>{props.children}</span>
    </div>
  );
}

export function EmptyState(props: { icon: ReactNode; text: string }) {
  return (
    <div className="empty-state">
      {props.icon}
      <span>{props.text}</span>
    </div>
  );
}
