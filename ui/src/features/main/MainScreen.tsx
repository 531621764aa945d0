// TEMPORARY (not committed): lets the card scenarios run before the main screen lands.
import { useQuery } from "@tanstack/react-query";
import { cloudRequest, type CatalogGroupWire } from "../../lib/cloud";
import { localState } from "../../lib/commands";
import { AppCard } from "../apps/AppCard";
import type { CardItem } from "../apps/cardItem";
import semver from "semver";

export function MainScreen() {
  const catalog = useQuery({ queryKey: ["catalog"], queryFn: () => cloudRequest<CatalogGroupWire[]>("/me/catalog") });
  const local = useQuery({ queryKey: ["local-state"], queryFn: localState, refetchInterval: 5000 });
  return (
    <div className="h-full overflow-y-auto p-6">
      {(catalog.data ?? []).map((g) => (
        <section key={g.branch.customerCompanyBranchId} className="mx-auto max-w-4xl space-y-3">
          <h2>{g.branch.name}</h2>
          <ul className="space-y-3">
            {g.items.map((it) => {
              const ls = local.data;
              let item: CardItem = { ...it };
              if (ls) {
                const isRuntime = ls.runtimes.some((r) => r.platform === it.platform);
                const inst = ls.installed.find((a) => a.platform === it.platform);
                const rv = ls.runtimes.find((r) => r.platform === it.platform)?.version;
                const v = rv ?? inst?.version;
                item = v
                  ? { ...it, installedVersion: v, updateAvailable: !!it.latestVersion && semver.gt(it.latestVersion, v), running: inst?.running ?? null, isRuntime }
                  : { ...it, running: null, isRuntime };
              }
              return <AppCard key={it.platform} item={item} branchId={g.branch.customerCompanyBranchId} />;
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}
