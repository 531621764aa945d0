import { describe, expect, it } from "vitest";
import { cancelledOutcome } from "../../catalog/types";
import { interruptedTitle, isShownOutcome, outcomeTitle } from "./outcome";

describe("outcome box", () => {
  const outcome = (status: "succeeded" | "rolled_back" | "failed" | "cancelled") => ({ ...cancelledOutcome, status });
  it.each([
    ["succeeded", false, null],
    ["cancelled", false, null],
    ["rolled_back", true, "A atualização falhou e foi desfeita"],
    ["failed", true, "A atualização falhou e não pôde ser desfeita"],
  ] as const)("%s", (status, shown, title) => {
    expect(isShownOutcome(outcome(status))).toBe(shown);
    if (title) expect(outcomeTitle(outcome(status))).toBe(title);
  });
});

describe("interrupted install", () => {
  const record = (status: "rolled_back" | "failed") => ({
    fromVersion: "2.0.0",
    toVersion: "2.1.0",
    status,
    recovery: [],
    undoneAt: "2026-03-01T10:00:00+00:00",
  });
  it.each([
    ["rolled_back", "A instalação da versão 2.1.0 foi interrompida (o launcher foi encerrado) e desfeita"],
    ["failed", "A instalação da versão 2.1.0 foi interrompida (o launcher foi encerrado) e não pôde ser desfeita"],
  ] as const)("%s", (status, title) => {
    expect(interruptedTitle(record(status))).toBe(title);
  });
});
