import { classNames } from "../../lib/classNames";

export function OnlineDot({ online, className }: { online: boolean; className?: string }) {
  return (
    <span aria-hidden="true" className={classNames("relative inline-flex size-2 shrink-0", className)}>
      {online && <span className="absolute inline-flex size-full animate-ping rounded-full bg-ok opacity-75 [animation-duration:2s]" />}
      <span className={classNames("relative inline-flex size-2 rounded-full", online ? "bg-ok" : "bg-cream-faint/60")} />
    </span>
  );
}
