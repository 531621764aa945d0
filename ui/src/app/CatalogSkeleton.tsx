export function CatalogSkeleton() {
  return (
    <div role="status" aria-label="Carregando" className="flex flex-col gap-3">
      <div className="h-5 w-40 animate-pulse rounded-md bg-raised-2" />
      {[0, 1, 2].map((row) => (
        <div key={row} className="card flex animate-pulse items-center gap-4 p-4">
          <div className="size-10 shrink-0 rounded-lg bg-raised-2" />
          <div className="flex flex-1 flex-col gap-2">
            <div className="h-3.5 w-1/3 rounded bg-raised-2" />
            <div className="h-3 w-1/2 rounded bg-raised-2" />
          </div>
        </div>
      ))}
    </div>
  );
}
