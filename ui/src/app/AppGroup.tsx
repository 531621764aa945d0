import type { ReactNode } from "react";

export function AppGroup({ title, children }: { title: string; children: ReactNode[] }) {
  if (children.length === 0) return null;
  return (
    <section className="flex flex-col gap-2">
      <h3 className="text-xs font-medium text-cream-dim">{title}</h3>
      <ul className="flex list-none flex-col gap-3">{children}</ul>
    </section>
  );
}
