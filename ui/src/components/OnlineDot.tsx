import { useRef } from "react";
import { classNames } from "../lib/classNames";
import { useEverySecond } from "../lib/secondClock";

// Online, the halo shows every other second of the page's one clock, half a
// second after the counters change, so every dot in view pings in the same
// redraw as the others, and that redraw and the counters' each stay under the
// ten areas the web view draws one by one. The halo is a disc of its own
// behind the dot, always there and of one size, and only its colour changes:
// a shadow that comes and goes changes how far the dot's drawing reaches.
export function OnlineDot({ online, className }: { online: boolean; className?: string }) {
  const halo = useRef<HTMLSpanElement>(null);
  useEverySecond(halo, (element, seconds) => element.toggleAttribute("data-halo", seconds % 2 === 1), "halo", online, true);
  return (
    <span aria-hidden="true" className={classNames("relative inline-flex size-2 shrink-0", className)}>
      {/* Only while online: the halo and its mark leave with it. */}
      {online && <span ref={halo} className="absolute -inset-0.5 rounded-full" />}
      <span className={classNames("relative inline-flex size-2 rounded-full", online ? "bg-ok" : "bg-cream-faint/60")} />
    </span>
  );
}
