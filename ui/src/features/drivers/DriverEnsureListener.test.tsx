import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import { DriverEnsureListener } from "./DriverEnsureListener";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge({
    log_line: () => null,
    install_driver: () => null,
    driver_failed: () => null,
  });
});

afterEach(() => removeFakeBridge());

function mount(catalog: unknown) {
  const client = new QueryClient();
  client.setQueryData(["catalog"], catalog);
  return render(
    <QueryClientProvider client={client}>
      <DriverEnsureListener />
    </QueryClientProvider>,
  );
}

describe("DriverEnsureListener", () => {
  it("reports a driver the cached catalog lacks, and stops listening when unmounted", async () => {
    const view = mount([{ branch: { customerCompanyBranchId: "b1" }, items: [] }]);
    await act(async () => {}); // the subscription is set up
    await act(async () => bridge.emit("driver:ensure", { package: "zebra@1.0.0", target: "windows-x64" }));
    await waitFor(() => expect(bridge.callsOf("driver_failed")).toEqual([{ package: "zebra@1.0.0", target: "windows-x64" }]));
    expect(bridge.callsOf("log_line")).toEqual([
      { line: "driver zebra@1.0.0 windows-x64 FALHOU: o cloud não publicou o driver zebra para esta conta" },
    ]);
    view.unmount();
    await act(async () => bridge.emit("driver:ensure", { package: "zebra@1.0.0", target: "windows-x64" }));
    expect(bridge.callsOf("driver_failed")).toHaveLength(1);
  });
});
