import { describe, expect, it } from "vitest";
import { cancelledOutcome } from "../catalog/types";
import { isShownOutcome, outcomeTitle } from "./outcome";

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
