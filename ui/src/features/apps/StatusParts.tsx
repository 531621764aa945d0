import type { CatalogItem } from "../../catalog/platforms";
import { useMemo, useRef } from "react";
import { useEverySecond } from "../../lib/secondClock";
import { secondsSince, uptimeText } from "../../catalog/formatting";

export function VersionLine({ item }: { item: CatalogItem }) {
  if (item.installedVersion !== undefined) {
    return (
      <span className="inline-flex items-center gap-x-1.5">
        <span className="font-mono">v{item.installedVersion}</span>
        {item.updateAvailable && item.latestVersion && (
          <>
            <span aria-hidden className="text-cream-faint/60">
              ·
            </span>
            <span className="text-glow">nova versão {item.latestVersion}</span>
          </>
        )}
      </span>
    );
  }
  return (
    <span className="inline-flex items-center gap-x-1.5">
      <span>Não instalado</span>
      {item.latestVersion && (
        <>
          <span aria-hidden className="text-cream-faint/60">
            ·
          </span>
          <span className="font-mono">v{item.latestVersion}</span>
        </>
      )}
    </span>
  );
}

// Ticks once a second only while mounted (while its app runs) and in view.
export function UptimeCounter({ startedAt }: { startedAt: string }) {
  const counter = useRef<HTMLSpanElement>(null);
  const current = () => uptimeText(secondsSince(startedAt, Date.now()));
  // The text node React made is kept and only its text changes.
  useEverySecond(
    counter,
    (span) => {
      const text = span.firstChild;
      if (!text) return;
      const now = current();
      if (text.nodeValue !== now) text.nodeValue = now;
    },
    startedAt,
  );
  // Formatting a date for a locale is slow in the web view: once per start time, not once a second.
  const since = useMemo(() => {
    const start = new Date(startedAt);
    return Number.isNaN(start.getTime()) ? startedAt : start.toLocaleString("pt-BR");
  }, [startedAt]);
  return (
    <span ref={counter} title={`No ar desde ${since}`} className="font-mono text-[11px] tabular-nums">
      {current()}
    </span>
  );
}
