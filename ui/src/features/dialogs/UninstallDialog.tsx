import { DialogTitle, Description } from "@headlessui/react";
import { Button } from "../../components/Button";
import type { CardItem } from "../apps/cardItem";
import type { UninstallControl } from "../apps/hooks";
import { appLabel } from "../apps/mainShim";
import { DialogFrame } from "./DialogFrame";

export function UninstallDialog({
  item,
  uninstall,
  open,
  onOpenChange,
}: {
  item: CardItem;
  uninstall: UninstallControl;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}) {
  const running = item.running != null;
  return (
    <DialogFrame open={open} onClose={() => onOpenChange(false)} role="alertdialog" closeOnOutsideClick={false} className="max-w-sm">
      <DialogTitle className="font-semibold text-cream">Desinstalar {appLabel(item)}?</DialogTitle>
      <Description className="mt-2 text-sm text-cream-dim">
        {running
          ? "Remove os arquivos desta máquina e para o processo em execução. Dá para instalar de novo quando quiser."
          : "Remove os arquivos desta máquina. Dá para instalar de novo quando quiser."}
      </Description>
      <div className="mt-5 flex justify-end gap-2">
        <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
          Cancelar
        </Button>
        <Button
          variant="danger"
          size="sm"
          isLoading={uninstall.isPending}
          onClick={() => uninstall.mutate(undefined, { onSuccess: () => onOpenChange(false) })}
        >
          Desinstalar
        </Button>
      </div>
    </DialogFrame>
  );
}
