import { Dialog, DialogPanel, DialogTitle } from "@headlessui/react";
import { ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import { useState } from "react";
import { Button } from "../../components/Button";

import type { AdminCredentials } from "../../lib/commands";

// The credential exists nowhere else: nothing but "Fechar", after the user
// says it was noted, lets it go. Escape and clicks outside are ignored.
export function AdminCredentialDialog({ credentials, onClose }: { credentials: AdminCredentials; onClose: () => void }) {
  const [noted, setNoted] = useState(false);
  return (
    <Dialog open onClose={() => {}} className="fixed inset-0 z-50">
      <div className="fixed inset-0 flex items-center justify-center p-4">
        <DialogPanel className="card w-full max-w-md border border-hairline-strong p-5 shadow-lg outline-none">
          <DialogTitle className="font-semibold text-cream">Anote agora: não será exibido de novo</DialogTitle>
          <p className="mt-1 text-sm text-cream-faint">
            Guarde antes de fechar. Esta credencial não fica salva em lugar nenhum e não há como consultá-la depois.
          </p>
          <dl className="mt-4 divide-y divide-hairline rounded-md border border-hairline-strong bg-base">
            <div className="flex items-center justify-between gap-3 px-3 py-2">
              <dt className="text-sm text-cream-dim">Usuário</dt>
              <dd data-selectable className="font-mono text-sm text-cream">
                {credentials.username}
              </dd>
            </div>
            <div className="flex items-center justify-between gap-3 px-3 py-2">
              <dt className="text-sm text-cream-dim">PIN</dt>
              <dd data-selectable className="font-mono text-lg tracking-[0.3em] text-cream">
                {credentials.pin}
              </dd>
            </div>
          </dl>
          <p className="mt-3 flex items-start gap-2 text-xs text-cream-dim">
            <ExclamationTriangleIcon aria-hidden className="size-4 shrink-0 text-warn" />
            No primeiro login o sistema vai exigir a troca deste PIN por um que só o administrador conheça.
          </p>
          <div className="mt-4 flex items-center justify-between gap-3">
            <label className="flex items-center gap-2 text-sm text-cream">
              <input type="checkbox" checked={noted} onChange={(e) => setNoted(e.target.checked)} className="accent-copper" />
              Anotei a credencial
            </label>
            <Button size="sm" disabled={!noted} onClick={onClose}>
              Fechar
            </Button>
          </div>
        </DialogPanel>
      </div>
    </Dialog>
  );
}
