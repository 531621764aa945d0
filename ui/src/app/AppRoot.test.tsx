import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createQueryClient } from "../lib/queryClient";
import { installFakeBridge, removeFakeBridge } from "../test/bridge";
import { AppRoot } from "./AppRoot";

function renderRoot() {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <AppRoot />
    </QueryClientProvider>,
  );
}

afterEach(() => removeFakeBridge());

describe("AppRoot", () => {
  it("opens, then asks to sign in without calling the cloud when nothing is stored", async () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    let release!: (v: null) => void;
    installFakeBridge({ session_load: () => new Promise<null>((r) => (release = r)) });
    renderRoot();
    expect(screen.getByText("Abrindo…")).toBeInTheDocument();
    release(null);
    expect(await screen.findByText("Entrar")).toBeInTheDocument();
    expect(screen.queryByText("Abrindo…")).not.toBeInTheDocument();
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
