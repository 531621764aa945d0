// One clock for everything on the page that changes with time (the uptime
// counters, the online dots' halo): one timer for all of them, not one each at
// its own moment, a part redrawn only when what it shows changes, and no timer
// while the window is hidden. On a machine without a GPU each redraw of the
// window costs the web process and the window some milliseconds, so the
// redraws are what an idle screen costs.
//
// The clock ticks every half second and each part follows one of the two
// halves: the counters change together on one, the dots' halos together on
// the other. The web view paints each changed area by itself only while a
// redraw has at most ten of them; with more (five counters and six dots) it
// paints the rectangle around them all, most of the window.
import { useEffect } from "react";

// Which half of each second a part changes on.
export type SecondHalf = "first" | "second";

type Listener = { half: SecondHalf; update: () => void };

const listeners = new Set<Listener>();
let timer: ReturnType<typeof setInterval> | null = null;
let halves = 0;

const isVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";
const seconds = () => Math.floor(halves / 2);

function tick() {
  halves += 1;
  const half: SecondHalf = halves % 2 === 0 ? "first" : "second";
  for (const listener of listeners) if (listener.half === half) listener.update();
}

// Back from hidden: the right time at once for every part.
function catchUp() {
  for (const listener of listeners) listener.update();
}

function follow() {
  const wanted = listeners.size > 0 && isVisible();
  if (wanted && timer === null) {
    catchUp();
    timer = setInterval(tick, 500);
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

// Runs `apply` at once and then once a second, on the given half, while
// `enabled`. `apply` is given the clock's seconds so far, the same for every
// part on one tick, so parts that alternate change together. It writes what
// changed into the page itself: a part that changes every second is not drawn
// again by React (no render, no comparison of its tree), only its text or
// attribute changes. `key` names what `apply` depends on besides the clock.
export function useEverySecond(apply: (seconds: number) => void, key: unknown, enabled = true, half: SecondHalf = "first") {
  useEffect(() => {
    if (!enabled) return;
    const listener: Listener = { half, update: () => apply(seconds()) };
    listener.update();
    return subscribe(listener);
    // `apply` is a new function at every render; `key` stands for what it reads.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled, half]);
}
