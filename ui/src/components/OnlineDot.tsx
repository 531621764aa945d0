import { useRef } from "react";
import { classNames } from "../lib/classNames";
import { useEverySecond } from "../lib/secondClock";

// Online, the halo shows every other second of the page's one clock, so every
// dot pings in the same redraw as the others.
export function OnlineDot({ online, className }: { online: boolean; className?: string }) {
  const dot = useRef<HTMLSpanElement>(null);
  useEverySecond((seconds) => dot.current?.toggleAttribute("data-halo", seconds % 2 === 1), "halo", online, "second");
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
