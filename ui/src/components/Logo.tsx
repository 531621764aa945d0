import { joinClasses } from "../lib/joinClasses";

// 64 px unless the caller's classes give it a size of their own.
export function Logo({ className }: { className?: string }) {
  const sized = /(^|\s)size-/.test(className ?? "");
  return (
    <img
      src="/assets/logo.png"
      alt=""
      width={64}
      height={64}
      draggable={false}
      className={joinClasses(!sized && "size-16", "rounded-2xl", className)}
    />
  );
}
