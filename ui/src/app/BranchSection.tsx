import { Suspense, useMemo } from "react";
import { lazyPart } from "../lib/lazyParts";
import { AppCard } from "../features/apps/AppCard";
import { useInstallFlow } from "../features/apps/hooks";
import { ConnectAutoUpdater } from "../features/connect-update/ConnectAutoUpdater";
import { AppGroup } from "./AppGroup";
import { groupBranchItems, runningSummary } from "../catalog/catalog";
import { OnlineDot } from "../components/OnlineDot";
import type { CatalogGroup, CatalogItem } from "../catalog/platforms";
import { useHeartbeat, useLocalAppsQuery } from "../catalog/queries";

// Android and its USB dialog come in a chunk of their own.
const ApkCard = lazyPart(() => import("../features/android/ApkCard").then((m) => m.ApkCard));

function Card({ item, branchId }: { item: CatalogItem; branchId: string }) {
  if (item.delivery === "managed") return <AppCard item={item} branchId={branchId} />;
  return (
    <Suspense fallback={null}>
      <ApkCard item={item} />
    </Suspense>
  );
}

export function BranchSection({ group }: { group: CatalogGroup }) {
  const branchId = group.branch.customerCompanyBranchId;
  useHeartbeat(branchId);
  const { data: local } = useLocalAppsQuery();
  const groups = useMemo(() => groupBranchItems(group.items, local), [group.items, local]);
  // The connector is a managed app, so it sits among "Nesta máquina" in the merged order.
  const merged = useMemo(() => [...groups.machine, ...groups.runtimes, ...groups.android], [groups]);
  const connectInstall = useInstallFlow(branchId, "vexlo-connect");
  const cards = (items: CatalogItem[]) =>
    items.map((item) => (
      <li key={item.platform}>
        <Card item={item} branchId={branchId} />
      </li>
    ));

  return (
    <section className="flex flex-col gap-5" aria-label={group.branch.name}>
      <ConnectAutoUpdater items={merged} install={connectInstall.mutateAsync} />
      <header className="flex items-end justify-between gap-4">
        <div className="flex flex-col">
          <span className="text-xs font-medium uppercase tracking-wide text-cream-faint">Filial</span>
          <h2 className="text-lg font-semibold">{group.branch.name}</h2>
        </div>
        {groups.installed >= 1 && (
          <div className="flex items-center gap-2 text-xs text-cream-dim">
            <OnlineDot online={groups.running >= 1} />
            <span>{runningSummary(groups.running, groups.installed)}</span>
          </div>
        )}
      </header>
      <AppGroup title="Nesta máquina">{cards(groups.machine)}</AppGroup>
      <AppGroup title="Dependências">{cards(groups.runtimes)}</AppGroup>
      <AppGroup title="Aparelhos Android">{cards(groups.android)}</AppGroup>
    </section>
  );
}
