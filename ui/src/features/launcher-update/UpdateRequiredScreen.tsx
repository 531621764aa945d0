// Shown instead of everything else once the cloud refused this launcher's
// version: it finds the new version, waits for a running app install, and
// updates on its own. It has no way out; the restart ends it.
import { ArrowPathIcon } from "@heroicons/react/24/outline";
import type { ReactNode } from "react";
import { Logo } from "../../components/Logo";
import { joinClasses } from "../../lib/joinClasses";
import { downloadsSite } from "../../lib/settings";
import { useLauncherUpdate } from "./launcherUpdate";

export function requiredLine(version: string | null): string {
  const target = version ? ` para a ${version}` : "";
  return `Esta versão do launcher não é mais atendida. A atualização${target} começa sozinha.`;
}

// One state at a time: after a failure only its alert shows.
export function requiredStatus(isBlocked: boolean, isInstalling: boolean, failed = false): string | null {
  if (failed) return null;
  if (isBlocked) return "Esperando a instalação em andamento terminar…";
  if (isInstalling) return "Parando os apps, baixando e instalando…";
  return "Procurando a versão nova…";
}

// runningInstalls: the progress and cancel of the installs it waits for.
export function UpdateRequiredScreen({ runningInstalls }: { runningInstalls?: ReactNode } = {}) {
  const { update, isInstalling, isBlocked, error } = useLauncherUpdate();
  const status = requiredStatus(isBlocked, isInstalling, Boolean(error));
  return (
    <div className="flex h-full flex-col items-center justify-center gap-5 p-8 text-center">
      <Logo className={joinClasses(isInstalling && "animate-pulse")} />
      <div>
        <h1 className="text-xl font-semibold">Atualização necessária</h1>
        <p className="mt-1 text-sm text-cream-dim">{requiredLine(update?.version ?? null)}</p>
      </div>
      {update?.body ? (
        <div className="max-h-[12rem] w-full max-w-[24rem] overflow-y-auto rounded-lg border border-hairline bg-raised p-4 text-left">
          <p className="text-xs font-semibold uppercase tracking-wider text-cream-faint">O que mudou</p>
          <p className="mt-2 select-text whitespace-pre-wrap text-sm text-cream-dim">{update.body}</p>
        </div>
      ) : null}
      {status !== null && (
        <p className="flex items-center gap-2 text-sm text-cream-faint">
          <ArrowPathIcon aria-hidden="true" className={joinClasses("size-4", isInstalling && "animate-spin")} />
          {status}
        </p>
      )}
      {isBlocked && runningInstalls}
      {error ? (
        <p role="alert" className="text-sm text-danger">
          Não foi possível atualizar automaticamente. Baixe a versão nova em {downloadsSite}.
        </p>
      ) : null}
    </div>
  );
}
