import { classNames } from "../lib/classNames";

export function Logo({ className }: { className?: string }) {
  return (
    <img
      src="/assets/logo.png"
      alt=""
      width={64}
      height={64}
      draggable={false}
      className={classNames("size-16 rounded-2xl", className)}
    />
  );
}
