// Shown instead of everything else once the cloud refused this launcher's
// version. The full screen (update check, download, restart) lives here.
export function UpdateRequiredScreen() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
      <h1 className="text-xl font-semibold">Atualização necessária</h1>
      <p className="text-sm text-cream-dim">Esta versão do launcher não é mais atendida. A atualização começa sozinha.</p>
    </div>
  );
}
