import type { CatalogItem } from "../catalog/platforms";
import { useUptimeText } from "../../lib/secondClock";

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

// Ticks once a second only while mounted, i.e. while its app runs.
export function UptimeCounter({ startedAt }: { startedAt: string }) {
  const text = useUptimeText(startedAt);
  const start = new Date(startedAt);
  const since = Number.isNaN(start.getTime()) ? startedAt : start.toLocaleString("pt-BR");
  return (
    <span title={`No ar desde ${since}`} className="font-mono text-[11px] tabular-nums">
      {text}
    </span>
  );
}
