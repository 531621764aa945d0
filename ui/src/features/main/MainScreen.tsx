import { ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import { ExternalLink } from "../../components/ExternalLink";
import { troubleshootingUrl } from "../../lib/settings";
import { DriverEnsureListener } from "../drivers/DriverEnsureListener";
import { BranchSection } from "./BranchSection";
import { CatalogSkeleton } from "./CatalogSkeleton";
import { MainHeader } from "./MainHeader";
import { useCatalogQuery } from "./queries";

export function MainScreen() {
  const catalog = useCatalogQuery();

  return (
    <div className="flex h-full flex-col">
      <DriverEnsureListener />
      <MainHeader />
      <main className="flex-1 overflow-y-auto">
        <div className="mx-auto flex w-full max-w-4xl flex-col gap-8 px-4 py-6">
          {catalog.data === undefined && <CatalogSkeleton />}
          {catalog.isError && (
            <div role="alert" className="flex items-start gap-3 rounded-lg border border-danger/40 p-4 text-sm text-danger">
              <ExclamationTriangleIcon aria-hidden="true" className="size-5 shrink-0" />
              <p>
                Não foi possível carregar o catálogo. Confira a internet e tente de novo.{" "}
                <ExternalLink href={troubleshootingUrl("o-catalogo-nao-carrega")}>Como resolver</ExternalLink>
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
