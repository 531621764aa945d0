import { ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import type { ReactNode } from "react";
import { ExternalLink } from "../../components/ExternalLink";
import { troubleshootingUrl } from "../../lib/settings";
import type { InterruptedInstall } from "../../lib/commands";
import { interruptedTitle, outcomeTitle } from "./outcome";
import type { InstallOutcome } from "../../catalog/types";

function WarningBox({ title, recovery, children }: { title: string; recovery: string[]; children?: ReactNode }) {
  return (
    <div role="alert" className="flex items-start gap-2 rounded-md border border-warn/60 bg-warn-surface px-3 py-2 text-sm">
      <ExclamationTriangleIcon aria-hidden className="mt-0.5 size-4 shrink-0 text-warn" />
      <div data-selectable className="min-w-0 flex-1 space-y-1">
        <p className="font-medium text-cream">{title}</p>
        {children}
        {recovery.length > 0 && (
          <ul className="list-disc space-y-0.5 pl-5 text-cream-dim">
            {recovery.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        )}
        <ExternalLink href={troubleshootingUrl("a-atualizacao-falhou")} className="text-xs">
          Como resolver
        </ExternalLink>
      </div>
    </div>
  );
}

export function OutcomeBox({ outcome }: { outcome: InstallOutcome }) {
  return (
    <WarningBox title={outcomeTitle(outcome)} recovery={outcome.recovery}>
      <p className="break-words text-cream-dim">
        Parou em <strong className="text-cream">{outcome.failedStep ?? "início"}</strong>: {outcome.error ?? ""}
      </p>
    </WarningBox>
  );
}

// The same box for an install that never got its outcome: the launcher ended
// during it, and its next start undid it (or could not).
export function InterruptedInstallBox({ record }: { record: InterruptedInstall }) {
  return <WarningBox title={interruptedTitle(record)} recovery={record.recovery} />;
}
