import { useCallback, useRef, useState } from "react";
import { asObject, asText } from "../activity";
import { commands, errorText } from "../bridge";
import { deviceNameForNode } from "../prefs";
import type { NodePreferences, Pairing, Project } from "../types";
import type { Act } from "./useBusy";
import { useLatest } from "./useLatest";
import type { Log } from "./useNodeLog";

function pairingsFrom(value: unknown): Pairing[] {
  return Array.isArray(value)
    ? value.filter((p): p is Pairing => typeof p === "object" && p !== null && !Array.isArray(p))
    : [];
}

interface Busy {
  beginBusy: (marker: string) => number;
  endBusy: (token: number) => void;
  act: Act;
}

// The service's projects and this node's pairings with them.
export function useProjects(
  signedIn: boolean,
  activeOrigin: string,
  preferences: NodePreferences,
  { beginBusy, endBusy, act }: Busy,
  log: Log,
) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [pairings, setPairings] = useState<Pairing[]>([]);
  const [projectsError, setProjectsError] = useState("");
  const projectsSeq = useRef(0);
  const latest = useLatest({ signedIn, activeOrigin });

  const loadProjects = useCallback(async () => {
    const { signedIn: isSignedIn, activeOrigin: baseUrl } = latest.current;
    if (!isSignedIn || baseUrl === "") return;
    const seq = ++projectsSeq.current;
    const token = beginBusy("projects");
    setProjectsError("");
    try {
      const [projectReply, pairingReply] = await Promise.all([
        commands.zundraProjects(baseUrl),
        commands.zundraPairings(baseUrl),
      ]);
      if (seq === projectsSeq.current) {
        const list = asObject(projectReply).projects;
        setProjects(Array.isArray(list) ? list.map((p) => asObject(p)) : []);
        setPairings(pairingsFrom(asObject(pairingReply).local));
      }
    } catch (e) {
      if (seq === projectsSeq.current) setProjectsError(errorText(e));
    } finally {
      endBusy(token);
    }
  }, [latest, beginBusy, endBusy]);

  // After a sign-out: a load still in flight must not fill the lists again.
  const forgetProjects = useCallback(() => {
    projectsSeq.current++;
    setProjects([]);
    setPairings([]);
  }, []);

  const pairProject = (project: Project) => {
    const projectId = asText(project.id);
    const baseUrl = activeOrigin;
    if (baseUrl === "") return;
    return act(`pair:${projectId}`, async () => {
      try {
        const reply = await commands.pairZundraProject(
          baseUrl,
          projectId,
          typeof project.title === "string" ? project.title : "",
          deviceNameForNode(preferences),
          { installed_models: preferences.installedModels, models: preferences.models },
        );
        setPairings((ps) => [...ps.filter((p) => p.projectId !== projectId), reply]);
      } catch (e) {
        setProjectsError(errorText(e));
      }
    });
  };

  const togglePairing = (pairing: Pairing) => {
    const status = pairing.status === "enabled" ? "paused" : "enabled";
    return act(`pair:${pairing.id}`, async () => {
      try {
        const reply = await commands.setZundraPairingStatus(pairing.id, status);
        setPairings((ps) => ps.map((p) => (p.id === reply.id ? reply : p)));
      } catch (e) {
        log("warn", errorText(e));
      }
    });
  };

  const unpair = (pairing: Pairing) =>
    act(`pair:${pairing.id}`, async () => {
      try {
        await commands.unpairZundraProject(pairing.id);
        setPairings((ps) => ps.filter((p) => p.id !== pairing.id));
      } catch (e) {
        log("warn", errorText(e));
      }
    });

  return { projects, pairings, projectsError, loadProjects, forgetProjects, pairProject, togglePairing, unpair };
}
