import { CubeIcon } from "@heroicons/react/24/outline";
import { classNames } from "../lib/classNames";

export function Wordmark({ className }: { className?: string }) {
  return (
    <span className={classNames("inline-flex select-none items-center gap-1.5", className)}>
      <span className="font-bold text-cream">Vexlo</span>
      <span className="inline-flex size-6 items-center justify-center rounded-lg bg-copper">
        <CubeIcon aria-hidden="true" strokeWidth={2} className="size-3.5 text-white" />
      </span>
    </span>
  );
}
