import { Description, Dialog, DialogBackdrop, DialogPanel, DialogTitle } from "@headlessui/react";
import { XMarkIcon } from "@heroicons/react/24/outline";
import { useEffect, useRef, type ReactNode } from "react";
import { buttonVariants } from "./Button";
import { classNames } from "../lib/classNames";

export interface DialogFrameProps {
  open: boolean;
  // Asked to close: by Escape, a click outside (when allowed) or the caller's buttons.
  onClose: () => void;
  // Alert dialogs stay open on a click outside.
  closeOnOutsideClick?: boolean;
  closeOnEscape?: boolean;
  role?: "dialog" | "alertdialog";
  backdrop?: boolean;
  // Size limits of the popup (max width and the like), merged last.
  className?: string;
  children: ReactNode;
}

// The dialog primitive reports every dismissal the same way; which one it
// was decides whether an alert dialog may close, so Escape is noted on its
// way down to the primitive.
function useEscapeNoted(open: boolean) {
  const pressed = useRef(false);
  useEffect(() => {
    if (!open) return;
    const note = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      pressed.current = true;
      setTimeout(() => (pressed.current = false), 0);
    };
    window.addEventListener("keydown", note, true);
    return () => window.removeEventListener("keydown", note, true);
  }, [open]);
  return pressed;
}

export function DialogFrame({
  open,
  onClose,
  closeOnOutsideClick = true,
  closeOnEscape = true,
  role = "dialog",
  backdrop = true,
  className,
  children,
}: DialogFrameProps) {
  const escape = useEscapeNoted(open);
  const dismissed = () => {
    if (escape.current ? closeOnEscape : closeOnOutsideClick) onClose();
  };
  return (
    <Dialog open={open} onClose={dismissed} role={role} transition className="fixed inset-0 z-50">
      {backdrop && (
        <DialogBackdrop
          transition
          className="fixed inset-0 bg-black/60 backdrop-blur-[2px] transition-opacity duration-150 data-closed:opacity-0"
        />
      )}
      <div className="fixed inset-0 flex items-center justify-center p-4">
        <DialogPanel
          transition
          className={classNames(
            "max-h-[calc(100dvh-2rem)] w-[calc(100vw-2rem)] overflow-y-auto rounded-xl border border-hairline-strong bg-raised p-5 shadow-lg outline-none transition duration-150 data-closed:scale-[0.97] data-closed:opacity-0",
            className,
          )}
        >
          {children}
        </DialogPanel>
      </div>
    </Dialog>
  );
}

export function DialogHeader({ title, onClose }: { title: ReactNode; onClose: () => void }) {
  return (
    <div className="mb-2 flex items-center justify-between gap-4">
      <DialogTitle className="font-semibold text-cream">{title}</DialogTitle>
      <button
        type="button"
        aria-label="Fechar"
        title="Fechar"
        className={buttonVariants({ variant: "ghost", size: "icon" })}
        onClick={onClose}
      >
        <XMarkIcon aria-hidden className="size-4" />
      </button>
    </div>
  );
}

// A question that needs an answer: a click outside does not dismiss it.
export function AlertDialog({
  open,
  onClose,
  title,
  description,
  children,
}: {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description: ReactNode;
  // The answers, right-aligned.
  children: ReactNode;
}) {
  return (
    <DialogFrame open={open} onClose={onClose} role="alertdialog" closeOnOutsideClick={false} className="max-w-sm">
      <DialogTitle className="font-semibold text-cream">{title}</DialogTitle>
      <Description className="mt-2 text-sm text-cream-dim">{description}</Description>
      <div className="mt-5 flex justify-end gap-2">{children}</div>
    </DialogFrame>
  );
}
