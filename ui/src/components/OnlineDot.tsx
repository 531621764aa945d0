import { classNames } from "../lib/classNames";

export function OnlineDot({ online, className }: { online: boolean; className?: string }) {
  return (
    <span aria-hidden="true" className={classNames("relative inline-flex size-2 shrink-0", className)}>
      <span className={classNames("relative inline-flex size-2 rounded-full", online ? "animate-halo bg-ok" : "bg-cream-faint/60")} />
    </span>
  );
}
