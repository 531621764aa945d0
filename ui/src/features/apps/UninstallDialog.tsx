import { Button } from "../../components/Button";
import type { UninstallControl } from "./hooks";
import { appLabel } from "../../catalog/platforms";
import { AlertDialog } from "../../components/DialogFrame";
import type { ItemDialogProps } from "./itemDialogProps";

// blocked: an install or update of the app began while the dialog was open.
export function UninstallDialog({
  item,
  uninstall,
  blocked = false,
  open,
  onOpenChange,
}: ItemDialogProps & { uninstall: UninstallControl; blocked?: boolean }) {
  const running = item.running != null;
  return (
    <AlertDialog
      open={open}
      onClose={() => onOpenChange(false)}
      title={`Desinstalar ${appLabel(item)}?`}
      description={
        running
          ? "Remove os arquivos desta máquina e para o processo em execução. Dá para instalar de novo quando quiser."
          : "Remove os arquivos desta máquina. Dá para instalar de novo quando quiser."
      }
    >
      <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
        Cancelar
      </Button>
      <Button
        variant="danger"
        size="sm"
        isLoading={uninstall.isPending}
        disabled={blocked}
        onClick={() => uninstall.mutate(undefined, { onSuccess: () => onOpenChange(false) })}
      >
        Desinstalar
      </Button>
    </AlertDialog>
  );
}
