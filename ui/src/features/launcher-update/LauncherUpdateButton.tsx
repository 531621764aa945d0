// The header's offer of a newer launcher, with a confirmation that says which
// running apps the update will stop for a moment, and, when an update started
// here fails, why, right under the button.
import { Dialog, DialogBackdrop, DialogPanel, DialogTitle, Description } from "@headlessui/react";
import { ArrowDownTrayIcon, ExclamationTriangleIcon, XMarkIcon } from "@heroicons/react/24/outline";
import { useState } from "react";
import { Button, buttonVariants } from "../../components/Button";
import { classNames } from "../../lib/classNames";
import { errorText, type LocalState } from "../../lib/commands";
import { useLocalStateQuery } from "../../catalog/queries";
import { useLauncherUpdate } from "./launcherUpdate";

export function updateButtonText(isInstalling: boolean): string {
  return isInstalling ? "Atualizando…" : "Atualizar launcher";
}

export function updateButtonTitle(isBlocked: boolean, version: string): string {
  return isBlocked ? "Espere a instalação em andamento terminar" : `Instalar a versão ${version}`;
}

export function updateDescription(runningIds: string[]): string {
  if (runningIds.length === 0) return "O launcher baixa a versão nova, fecha e reabre sozinho. Nenhum app está rodando agora.";
  return `O launcher baixa a versão nova, para ${runningIds.join(" e ")} para se trocar, e reabre sozinho. Eles sobem de volta em seguida.`;
}

export function runningPlatforms(state: LocalState | undefined): string[] {
  return (state?.installed ?? []).filter((app) => app.running != null).map((app) => app.platform);
}

export const UPDATE_FAILED_TITLE = "A atualização do launcher falhou";

function UpdateFailure({ error, onDismiss }: { error: unknown; onDismiss: () => void }) {
  return (
    <div
      role="alert"
      className="absolute right-0 top-full z-40 mt-2 flex w-80 items-start gap-2 rounded-lg border border-danger/40 bg-raised p-3 text-sm shadow-md"
    >
      <ExclamationTriangleIcon aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-danger" />
      <div className="min-w-0 flex-1">
        <p className="font-medium text-danger">{UPDATE_FAILED_TITLE}</p>
        <p data-selectable className="mt-1 break-words text-cream-dim">
          {errorText(error)}
        </p>
      </div>
      <button
        type="button"
        aria-label="Fechar"
        title="Fechar"
        className={buttonVariants({ variant: "ghost", size: "icon" })}
        onClick={onDismiss}
      >
        <XMarkIcon aria-hidden className="size-4" />
      </button>
    </div>
  );
}

export function LauncherUpdateButton() {
  const { update, isInstalling, isBlocked, error, install, dismissError } = useLauncherUpdate();
  const [open, setOpen] = useState(false);
  const local = useLocalStateQuery();
  if (!update) return null;
  return (
    <span className="relative">
      <Button
        size="sm"
        variant="primary"
        disabled={isInstalling || isBlocked}
        title={updateButtonTitle(isBlocked, update.version)}
        onClick={() => setOpen(true)}
      >
        <ArrowDownTrayIcon aria-hidden="true" className={classNames("size-4", isInstalling && "animate-pulse")} />
        {updateButtonText(isInstalling)}
      </Button>
      <Dialog open={open} onClose={() => setOpen(false)} className="fixed inset-0 z-50">
        <DialogBackdrop className="fixed inset-0 bg-black/60" />
        <div className="fixed inset-0 flex items-center justify-center p-4">
          <DialogPanel className="w-full max-w-[24rem] rounded-xl border border-hairline bg-raised p-5 shadow-lg">
            <DialogTitle className="font-medium text-cream">Atualizar para a {update.version}?</DialogTitle>
            <Description className="mt-2 text-sm text-cream-dim">{updateDescription(runningPlatforms(local.data))}</Description>
            <div className="mt-5 flex justify-end gap-2">
              <Button size="sm" variant="outline" onClick={() => setOpen(false)}>
                Agora não
              </Button>
              <Button
                size="sm"
                variant="primary"
                onClick={() => {
                  install();
                  setOpen(false);
                }}
              >
                Atualizar
              </Button>
            </div>
          </DialogPanel>
        </div>
      </Dialog>
      {error != null && !isInstalling && <UpdateFailure error={error} onDismiss={dismissError} />}
    </span>
  );
}
