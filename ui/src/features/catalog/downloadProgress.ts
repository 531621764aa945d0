import { useEffect, useRef, useState } from "react";
import { listenEvent } from "../../lib/events";
import type { DownloadProgress } from "./types";

// The latest payload seen of each platform's download under way, so a bar
// drawn while it runs (another screen taking over) starts from where it is
// rather than from nothing; forgotten once a bar sees that download end.
const latestSeen = new Map<string, DownloadProgress>();

// The latest progress payload of the platform while active.
export function useDownloadProgress(platform: string, active: boolean): DownloadProgress | null {
  const [payload, setPayload] = useState<DownloadProgress | null>(() => (active ? (latestSeen.get(platform) ?? null) : null));
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(() => {
    setPayload(activeRef.current ? (latestSeen.get(platform) ?? null) : null);
    let live = true;
    let unlisten: (() => void) | null = null;
    listenEvent("download-progress", (event) => {
      if (live && activeRef.current && event.payload.platform === platform) {
        latestSeen.set(platform, event.payload);
        setPayload(event.payload);
      }
    }).then(
      (stop) => {
        if (live) unlisten = stop;
        else stop();
      },
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, [platform]);
  useEffect(() => {
    if (active) return;
    setPayload(null);
    latestSeen.delete(platform);
  }, [active, platform]);
  return active ? payload : null;
}
