// One clock for everything on the page that changes with time (the uptime
// counters, the online dots' halo): one timer for all of them, ticking once a
// second, so the window redraws twice a second at most whatever the number of
// apps: once for the parts that follow the tick, once half a second later for
// those that follow it late (the halos). On a machine without a GPU each
// redraw of the window costs the web process and the window some
// milliseconds, so the redraws are what an idle screen costs; and the web view
// draws up to ten changed areas one by one but the whole rectangle around
// them beyond that, so five running cards' counters and dots on one redraw
// (eleven areas with the branch's dot) cost far more than two redraws of six.
//
// Only the parts in view follow the clock: one intersection observer watches
// them all, a part scrolled out of view is left as it is, and it is brought to
// the right value at once when it comes back: with 30 running apps most
// cards are out of view, and each of their changes still cost the web process
// style and layout work every second. While the window is hidden no timer
// runs at all.
import { useEffect, type RefObject } from "react";

type Part = { element: Element; inView: boolean; late: boolean; update: () => void };

const parts = new Set<Part>();
const partsByElement = new Map<Element, Set<Part>>();
let observer: IntersectionObserver | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
let lateTimer: ReturnType<typeof setTimeout> | null = null;
let ticks = 0;

const isVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

function tick() {
  ticks += 1;
  let late = false;
  for (const part of parts) {
    if (!part.inView) continue;
    if (part.late) late = true;
    else part.update();
  }
  if (late && lateTimer === null) lateTimer = setTimeout(tickLate, 500);
}

function tickLate() {
  lateTimer = null;
  for (const part of parts) if (part.inView && part.late) part.update();
}

// Back from hidden: the right value at once for every part in view.
function catchUp() {
  for (const part of parts) if (part.inView) part.update();
}

function follow() {
  const wanted = parts.size > 0 && isVisible();
  if (wanted && timer === null) {
    catchUp();
    timer = setInterval(tick, 1000);
  } else if (!wanted && timer !== null) {
    clearInterval(timer);
    timer = null;
    if (lateTimer !== null) clearTimeout(lateTimer);
    lateTimer = null;
  }
}

function seen(entries: IntersectionObserverEntry[]) {
  for (const entry of entries) {
    for (const part of partsByElement.get(entry.target) ?? []) {
      const entering = entry.isIntersecting && !part.inView;
      part.inView = entry.isIntersecting;
      if (entering) part.update();
    }
  }
}

// Where the page has no intersection observer, every part counts as in view.
function watch(part: Part) {
  if (typeof IntersectionObserver === "undefined") {
    part.inView = true;
    return;
  }
  observer ??= new IntersectionObserver(seen);
  let same = partsByElement.get(part.element);
  if (!same) {
    same = new Set();
    partsByElement.set(part.element, same);
    observer.observe(part.element);
  }
  same.add(part);
}

function unwatch(part: Part) {
  const same = partsByElement.get(part.element);
  if (!same) return;
  same.delete(part);
  if (same.size > 0) return;
  partsByElement.delete(part.element);
  observer?.unobserve(part.element);
}

function subscribe(part: Part): () => void {
  if (parts.size === 0 && typeof document !== "undefined") document.addEventListener("visibilitychange", follow);
  parts.add(part);
  watch(part);
  if (part.inView) part.update();
  follow();
  return () => {
    parts.delete(part);
    unwatch(part);
    follow();
    if (parts.size === 0 && typeof document !== "undefined") document.removeEventListener("visibilitychange", follow);
  };
}

// Runs `apply` on the element `target` holds once a second while `enabled`
// and the element is in view, and at once when it comes into view. `apply` is
// given the clock's seconds so far, the same for every part on one tick, so
// parts that alternate change together. It writes what changed into the page
// itself: a part that changes every second is not drawn again by React (no
// render, no comparison of its tree), only its text or attribute changes.
// `key` names what `apply` depends on besides the clock. A `late` part follows
// each tick half a second after the others, in a redraw of its own.
export function useEverySecond<E extends Element>(
  target: RefObject<E | null>,
  apply: (element: E, seconds: number) => void,
  key: unknown,
  enabled = true,
  late = false,
) {
  useEffect(() => {
    const element = target.current;
    if (!enabled || !element) return;
    return subscribe({ element, inView: false, late, update: () => apply(element, ticks) });
    // `apply` is a new function at every render; `key` stands for what it reads.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled]);
}
