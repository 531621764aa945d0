import { appKind, appLabel, type CatalogItem } from "./platforms";

// A plain card of one catalog item with what this machine has of it.
export function AppCardPlaceholder({ item }: { item: CatalogItem; branchId: string }) {
  return (
    <article className="card flex flex-col gap-1 p-4" aria-label={appLabel(item)} data-platform={item.platform}>
      <div className="flex items-center justify-between gap-3">
        <h4 className="font-semibold">{appLabel(item)}</h4>
        <span className="text-xs text-cream-faint">{appKind(item)}</span>
      </div>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 text-xs text-cream-dim">
        <dt>Publicada</dt>
        <dd>{item.latestVersion ?? "—"}</dd>
        <dt>Instalada</dt>
        <dd>{item.installedVersion ?? "—"}</dd>
        {item.updateAvailable && (
          <>
            <dt>Atualização</dt>
            <dd>disponível</dd>
          </>
        )}
        {item.running?.url && (
          <>
            <dt>Endereço</dt>
            <dd data-selectable>{item.running.url}</dd>
          </>
        )}
      </dl>
    </article>
  );
}
