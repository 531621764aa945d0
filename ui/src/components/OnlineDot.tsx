import { useRef } from "react";
import { classNames } from "../lib/classNames";
import { useEverySecond } from "../lib/secondClock";

// Online, the halo shows every other second of the page's one clock, so every
// dot in view pings in the same redraw as the others and as the counters.
export function OnlineDot({ online, className }: { online: boolean; className?: string }) {
  const dot = useRef<HTMLSpanElement>(null);
  useEverySecond(dot, (element, seconds) => element.toggleAttribute("data-halo", seconds % 2 === 1), "halo", online);
  return (
    <span aria-hidden="true" className={classNames("relative inline-flex size-2 shrink-0", className)}>
      {/* Keyed by state: an online dot's halo mark leaves with it. */}
      <span
        key={online ? "online" : "offline"}
        ref={online ? dot : undefined}
        className={classNames("relative inline-flex size-2 rounded-full", online ? "bg-ok" : "bg-cream-faint/60")}
      />
    </span>
  );
}
