import { CheckCircleIcon } from "@heroicons/react/24/outline";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useState } from "react";
import { Button } from "../../components/Button";
import { ExternalLink } from "../../components/ExternalLink";
import * as commands from "../../lib/commands";
import { canCreateAdminKey } from "../../lib/queryKeys";
import { legalLinks } from "../../lib/settings";
import { errorText } from "../../lib/commands";
import { AdminCredentialDialog } from "./AdminCredentialDialog";

export function InitialAdminPanel({ running }: { running: boolean }) {
  const queryClient = useQueryClient();
  const [accepted, setAccepted] = useState(false);
  const [tried, setTried] = useState(false);
  const messageId = useId();
  const canCreate = useQuery({
    queryKey: canCreateAdminKey,
    queryFn: () => commands.canCreateAdmin(),
    enabled: running,
    staleTime: 0,
    retry: false,
  });
  const create = useMutation({
    mutationFn: () => commands.createAdmin(),
    retry: false,
    onSuccess: () => void queryClient.refetchQueries({ queryKey: canCreateAdminKey }),
  });

  // The credential exists nowhere else: it stays until the user closes it,
  // even when the app is reported stopped meanwhile (a poll between restarts).
  if (create.data) return <AdminCredentialDialog credentials={create.data} onClose={() => create.reset()} />;
  if (!running) return <p className="text-sm text-cream-faint">Inicie o app para poder criar o administrador inicial.</p>;
  if (canCreate.data === false) {
    return (
      <p className="flex items-start gap-2 text-sm text-cream-faint">
        <CheckCircleIcon aria-hidden className="size-4 shrink-0 text-ok" />
        Esta instalação já tem usuário. Um novo administrador se cria pelo próprio sistema ou, se ninguém mais entra, pelo suporte.
      </p>
    );
  }
  const invalid = tried && !accepted;
  return (
    <div className="space-y-3">
      <label className="flex items-start gap-2 text-sm text-cream">
        <input
          type="checkbox"
          required
          checked={accepted}
          aria-invalid={invalid || undefined}
          aria-describedby={invalid ? messageId : undefined}
          onChange={(e) => setAccepted(e.target.checked)}
          className="mt-0.5 accent-copper focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-copper"
        />
        <span>
          Li e aceito os <ExternalLink href={legalLinks.terms}>Termos de uso</ExternalLink> e a{" "}
          <ExternalLink href={legalLinks.privacy}>Política de privacidade</ExternalLink> da Vexlo.
        </span>
      </label>
      {invalid && (
        <p id={messageId} role="alert" className="text-sm text-danger">
          Aceite os termos para continuar.
        </p>
      )}
      <Button
        variant="outline"
        size="sm"
        disabled={canCreate.isLoading}
        isLoading={create.isPending}
        onClick={() => {
          if (!accepted) {
            setTried(true);
            return;
          }
          create.mutate();
        }}
      >
        Criar administrador
      </Button>
      <p className="text-xs text-cream-faint">Só para banco vazio: cria o usuário inicial e mostra o PIN uma única vez.</p>
      {create.isError && (
        <p role="alert" data-selectable className="text-sm text-danger">
          {errorText(create.error)}
        </p>
      )}
    </div>
  );
}
