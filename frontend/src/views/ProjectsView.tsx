import { Film, Link, RefreshCw, Unlink } from "lucide-react";
import { asText } from "../activity";
import type { Pairing, Project } from "../types";
import { EmptyState, Notice, ViewHeading } from "./common";

interface Props {
  projects: Project[];
  pairings: Pairing[];
  projectsError: string;
  isBusy: (marker: string) => boolean;
  onRefresh: () => void;
  onPair: (project: Project) => void;
  onToggle: (pairing: Pairing) => void;
  onUnpair: (pairing: Pairing) => void;
}

export function ProjectsView({ projects, pairings, projectsError, isBusy, onRefresh, onPair, onToggle, onUnpair }: Props) {
  const enabled = pairings.filter((p) => p.status === "enabled").length;
  const loading = isBusy("projects");
  return (
    <section className="view" aria-labelledby="projects-heading">
      <ViewHeading
        view="projects"
        title="Zundra projects"
        subtitle={`${enabled} enabled`}
        action={
          <button
            type="button"
            className="icon-button"
            title="Refresh projects"
            aria-label="Refresh projects"
            disabled={loading}
            onClick={onRefresh}
          >
            <RefreshCw size={16} className={loading ? "spin" : undefined} aria-hidden="true" />
          </button>
        }
      />
      {projectsError !== "" && <Notice kind="error">{projectsError}</Notice>}
      {projects.length === 0 ? (
        projectsError === "" && <EmptyState icon={<Film size={24} aria-hidden="true" />} text="No editable projects" />
      ) : (
        <div className="project-list">
          {projects.map((project, index) => {
            const id = asText(project.id);
            const title = typeof project.title === "string" ? project.title : "";
            const role = typeof project.role === "string" ? project.role : "";
            const pairing = pairings.find((p) => p.projectId === id);
            return (
              <div className="project-row" key={id !== "" ? id : `#${index}`}>
                <div className="project-name">
                  <Film size={17} aria-hidden="true" />
                  <div>
                    <h3>{title}</h3>
                    <p>{role}</p>
                  </div>
                </div>
                <div className="project-actions">
                  {pairing ? (
                    <>
                      <button
                        type="button"
                        role="switch"
                        aria-checked={pairing.status === "enabled"}
                        className={pairing.status === "enabled" ? "toggle on" : "toggle"}
                        aria-label={`${pairing.status === "enabled" ? "Pause " : "Enable "}${title}`}
                        disabled={isBusy(`pair:${pairing.id}`)}
                        onClick={() => onToggle(pairing)}
                      >
                        <span className="knob" />
                      </button>
                      <button
                        type="button"
                        className="icon-button danger"
                        title="Unpair project"
                        aria-label="Unpair project"
                        disabled={isBusy(`pair:${pairing.id}`)}
                        onClick={() => onUnpair(pairing)}
                      >
                        <Unlink size={16} aria-hidden="true" />
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      className="command compact"
                      disabled={isBusy(`pair:${id}`)}
                      onClick={() => onPair(project)}
                    >
                      <Link size={15} aria-hidden="true" />
                      Pair
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
