import { Description, DialogTitle } from "@headlessui/react";
import { XMarkIcon } from "@heroicons/react/24/outline";
import { useMutation } from "@tanstack/react-query";
import { useState } from "react";
import { Button, buttonVariants } from "../../components/Button";
import { requestCancel } from "../apps/cancelMarks";
import { DialogFrame } from "./DialogFrame";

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
      <DialogFrame open={open} onClose={() => setOpen(false)} role="alertdialog" closeOnOutsideClick={false} className="max-w-sm">
        <DialogTitle className="font-semibold text-cream">Cancelar o download?</DialogTitle>
        <Description className="mt-2 text-sm text-cream-dim">
          O que já baixou é descartado. Dá para tentar de novo quando quiser.
        </Description>
        <div className="mt-5 flex justify-end gap-2">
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
        </div>
      </DialogFrame>
    </>
  );
}
