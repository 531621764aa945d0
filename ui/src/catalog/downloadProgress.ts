import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { listenEvent } from "../lib/events";
import type { DownloadProgress } from "./types";

// The latest payload seen of each platform's download under way, so a bar
// drawn while it runs (another screen taking over) starts from where it is
// rather than from nothing; forgotten once a bar sees that download end.
const latestSeen = new Map<string, DownloadProgress>();

// The latest progress payload of the platform while active.
export function useDownloadProgress(platform: string, active: boolean): DownloadProgress | null {
  const seenNow = () => (active ? (latestSeen.get(platform) ?? null) : null);
  const [payload, setPayload] = useState<DownloadProgress | null>(seenNow);
  // Another platform starts from what is known of it; an ended download forgets its payload.
  const [drawn, setDrawn] = useState({ platform, active });
  if (drawn.platform !== platform || drawn.active !== active) {
    setDrawn({ platform, active });
    if (drawn.platform !== platform || !active) setPayload(seenNow());
  }
  const activeRef = useRef(active);
  useLayoutEffect(() => {
    activeRef.current = active;
  });
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    listenEvent("download-progress", (event) => {
      if (live && activeRef.current && event.payload.platform === platform) {
        latestSeen.set(platform, event.payload);
        setPayload(event.payload);
      }
    }).then(
      (stop) => {
        if (!live) return stop();
        unlisten = stop;
        // What another bar of the platform saw before this one listened.
        const seen = activeRef.current ? latestSeen.get(platform) : undefined;
        if (seen) setPayload(seen);
      },
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, [platform]);
  useEffect(() => {
    if (!active) latestSeen.delete(platform);
  }, [active, platform]);
  return active ? payload : null;
}
