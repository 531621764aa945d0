// One clock for every uptime counter on the page: one timer and one redraw a
// second for all of them together (not one each at its own moment), a counter
// redrawn only when its text changes, and no timer while the window is hidden.
import { useEffect, useState } from "react";
import { secondsSince, uptimeText } from "../features/catalog/formatting";

type Listener = () => void;

const listeners = new Set<Listener>();
let timer: ReturnType<typeof setInterval> | null = null;

const isVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

function tick() {
  for (const listener of listeners) listener();
}

function follow() {
  const wanted = listeners.size > 0 && isVisible();
  if (wanted && timer === null) {
    tick(); // back from hidden: the right time at once
    timer = setInterval(tick, 1000);
  } else if (!wanted && timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

function subscribe(listener: Listener): () => void {
  if (listeners.size === 0 && typeof document !== "undefined") document.addEventListener("visibilitychange", follow);
  listeners.add(listener);
  follow();
  return () => {
    listeners.delete(listener);
    follow();
    if (listeners.size === 0 && typeof document !== "undefined") document.removeEventListener("visibilitychange", follow);
  };
}

// The `uptimeText` of the time since startedAt, kept current every second.
export function useUptimeText(startedAt: string): string {
  const current = () => uptimeText(secondsSince(startedAt, Date.now()));
  const [text, setText] = useState(current);
  useEffect(() => {
    // The same text again draws nothing.
    const update = () => setText(uptimeText(secondsSince(startedAt, Date.now())));
    update();
    return subscribe(update);
  }, [startedAt]);
  return text;
}
