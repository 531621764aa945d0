import { ArrowPathIcon, ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import { ExternalLink } from "../components/ExternalLink";
import { troubleshootingUrl } from "../lib/settings";
import { CloudShapeError } from "../lib/cloud";
import { BranchSection } from "./BranchSection";
import { CatalogSkeleton } from "./CatalogSkeleton";
import { MainHeader } from "./MainHeader";
import { useCatalogQuery } from "../catalog/queries";
import { useLauncherUpdateGateStore } from "../stores/launcherUpdateGate";

export const LAUNCHER_UPDATING_NOTE = "O launcher está se atualizando. Instalar e atualizar apps fica para depois que ele reabrir.";

export function MainScreen() {
  const catalog = useCatalogQuery();
  const launcherUpdating = useLauncherUpdateGateStore((s) => s.isUpdating);

  return (
    <div className="flex h-full flex-col">
      <MainHeader />
      <main className="flex-1 overflow-y-auto">
        <div className="mx-auto flex w-full max-w-4xl flex-col gap-8 px-4 py-6">
          {/* Why the install buttons are held back: the update's restart would cut an install. */}
          {launcherUpdating && (
            <p
              role="status"
              className="flex items-center gap-3 rounded-lg border border-warn/40 bg-warn-surface p-3 text-sm text-cream"
            >
              <ArrowPathIcon aria-hidden="true" className="size-4 shrink-0 animate-spin text-warn" />
              {LAUNCHER_UPDATING_NOTE}
            </p>
          )}
          {/* One state at a time: the placeholder only while the first load may still come. */}
          {catalog.data === undefined && !catalog.isError && <CatalogSkeleton />}
          {catalog.isError && (
            <div role="alert" className="flex items-start gap-3 rounded-lg border border-danger/40 p-4 text-sm text-danger">
              <ExclamationTriangleIcon aria-hidden="true" className="size-5 shrink-0" />
              <p>
                Não foi possível carregar o catálogo. Confira a internet e tente de novo.{" "}
                <ExternalLink href={troubleshootingUrl("o-catalogo-nao-carrega")}>Como resolver</ExternalLink>
                {catalog.error instanceof CloudShapeError && (
                  <span data-selectable className="mt-1 block text-xs text-cream-dim">
                    {catalog.error.message}
                  </span>
                )}
              </p>
            </div>
          )}
          {catalog.data?.map((group) => (
            <BranchSection key={group.branch.customerCompanyBranchId} group={group} />
          ))}
          {catalog.data?.length === 0 && <p className="text-sm text-cream-faint">Nenhuma filial vinculada a esta conta.</p>}
        </div>
      </main>
    </div>
  );
}
