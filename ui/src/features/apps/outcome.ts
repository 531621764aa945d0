import type { InstallOutcome } from "../catalog/types";

// A flow's outcome is worth a box on the card only when something went wrong
// and was not the user's own cancel.
export function isShownOutcome(outcome: InstallOutcome | undefined | null): outcome is InstallOutcome {
  return !!outcome && outcome.status !== "succeeded" && outcome.status !== "cancelled";
}

export function outcomeTitle(outcome: InstallOutcome): string {
  return outcome.status === "rolled_back" ? "A atualização falhou e foi desfeita" : "A atualização falhou e não pôde ser desfeita";
}
