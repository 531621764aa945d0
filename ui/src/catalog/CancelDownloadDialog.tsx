import { XMarkIcon } from "@heroicons/react/24/outline";
import { useMutation } from "@tanstack/react-query";
import { useState } from "react";
import { Button, buttonVariants } from "../components/Button";
import { requestCancel } from "../stores/cancelMarks";
import { AlertDialog } from "../components/DialogFrame";

export function CancelDownloadDialog({ platform }: { platform: string }) {
  const [open, setOpen] = useState(false);
  const cancel = useMutation({ mutationFn: () => requestCancel(platform), retry: false });
  return (
    <>
      <button
        type="button"
        title="Cancelar download"
        aria-label="Cancelar download"
        disabled={cancel.isPending || cancel.isSuccess}
        className={buttonVariants({ variant: "ghost", size: "icon" })}
        onClick={() => setOpen(true)}
      >
        <XMarkIcon aria-hidden className="size-4" />
      </button>
      <AlertDialog
        open={open}
        onClose={() => setOpen(false)}
        title="Cancelar o download?"
        description="O que já baixou é descartado. Dá para tentar de novo quando quiser."
      >
        <Button variant="outline" size="sm" onClick={() => setOpen(false)}>
          Voltar
        </Button>
        <Button
          variant="danger"
          size="sm"
          isLoading={cancel.isPending}
          onClick={() => {
            cancel.mutate();
            setOpen(false);
          }}
        >
          Cancelar download
        </Button>
      </AlertDialog>
    </>
  );
}
