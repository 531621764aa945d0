// The header's offer of a newer launcher, with a confirmation that says which
// running apps the update will stop for a moment.
import { Dialog, DialogBackdrop, DialogPanel, DialogTitle, Description } from "@headlessui/react";
import { ArrowDownTrayIcon } from "@heroicons/react/24/outline";
import { useState } from "react";
import { Button } from "../../components/Button";
import { classNames } from "../../lib/classNames";
import type { LocalState } from "../../lib/commands";
import { useLocalStateQuery } from "../catalog/queries";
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

export function LauncherUpdateButton() {
  const { update, isInstalling, isBlocked, install } = useLauncherUpdate();
  const [open, setOpen] = useState(false);
  const local = useLocalStateQuery();
  if (!update) return null;
  return (
    <>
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
    </>
  );
}
