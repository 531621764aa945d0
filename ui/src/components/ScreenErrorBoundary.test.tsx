import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { ScreenErrorBoundary } from "./ScreenErrorBoundary";

// A screen that throws while it draws until told otherwise.
function makeScreen() {
  const state = { broken: true };
  function Broken() {
    if (state.broken) throw new TypeError("groups.map is not a function");
    return <p>tela de volta</p>;
  }
  return { state, Broken };
}

describe("ScreenErrorBoundary", () => {
  it.each([
    { name: "signed in", signedIn: true, buttons: ["Tentar de novo", "Sair"] },
    { name: "signed out", signedIn: false, buttons: ["Tentar de novo"] },
  ])("a screen that throws shows a recoverable error ($name)", ({ signedIn, buttons }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { Broken } = makeScreen();
    render(
      <ScreenErrorBoundary onRetry={() => {}} onSignOut={signedIn ? () => {} : undefined}>
        <Broken />
      </ScreenErrorBoundary>,
    );
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Não foi possível mostrar esta tela.");
    expect(alert).toHaveTextContent("groups.map is not a function");
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
  });

  it("'Tentar de novo' refetches and draws the screen again; 'Sair' signs out", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup({ delay: null });
    const { state, Broken } = makeScreen();
    const onRetry = vi.fn();
    const onSignOut = vi.fn();
    render(
      <ScreenErrorBoundary onRetry={onRetry} onSignOut={onSignOut}>
        <Broken />
      </ScreenErrorBoundary>,
    );
    await user.click(screen.getByRole("button", { name: "Tentar de novo" }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("alert")).toBeInTheDocument(); // still broken: the error again
    state.broken = false;
    await user.click(screen.getByRole("button", { name: "Tentar de novo" }));
    expect(screen.getByText("tela de volta")).toBeInTheDocument();
    state.broken = true;
    render(
      <ScreenErrorBoundary onRetry={onRetry} onSignOut={onSignOut}>
        <Broken />
      </ScreenErrorBoundary>,
    );
    await user.click(screen.getAllByRole("button", { name: "Sair" })[0]);
    expect(onSignOut).toHaveBeenCalledTimes(1);
  });
});
