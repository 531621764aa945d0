import type { InterruptedInstall } from "../../lib/commands";
import type { InstallOutcome } from "../../catalog/types";

// A flow's outcome is worth a box on the card only when something went wrong
// and was not the user's own cancel.
export function isShownOutcome(outcome: InstallOutcome | undefined | null): outcome is InstallOutcome {
  return !!outcome && outcome.status !== "succeeded" && outcome.status !== "cancelled";
}

export function outcomeTitle(outcome: InstallOutcome): string {
  return outcome.status === "rolled_back" ? "A atualização falhou e foi desfeita" : "A atualização falhou e não pôde ser desfeita";
}

// An install the launcher's end cut short, as the next start left it.
export function interruptedTitle(record: InterruptedInstall): string {
  const what = `A instalação da versão ${record.toVersion} foi interrompida (o launcher foi encerrado)`;
  return record.status === "rolled_back" ? `${what} e desfeita` : `${what} e não pôde ser desfeita`;
}
