import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { currentSession, useAuthStore } from "../../stores/auth";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import { catalogKey } from "../../lib/queryKeys";
import { DriverEnsureListener } from "./DriverEnsureListener";

let bridge: FakeBridge;

beforeEach(() => {
  useAuthStore.setState({ accessToken: null, refreshToken: null, user: null });
  useLauncherUpdateGateStore.setState({ mustUpdate: false });
  bridge = installFakeBridge({
    log_line: () => null,
    install_driver: () => null,
    driver_failed: () => null,
    session_clear: () => null,
  });
});

afterEach(() => removeFakeBridge());

const ZEBRA = { package: "zebra@1.0.0", target: "windows-x64" };
const NOT_PUBLISHED = "driver zebra@1.0.0 windows-x64 FALHOU: o cloud não publicou o driver zebra para esta conta";

function signIn(client: QueryClient, catalog: unknown) {
  client.setQueryData(catalogKey(currentSession()), catalog);
  useAuthStore.setState({ accessToken: "A", refreshToken: "R", user: { email: "ana@loja.test" } });
}

async function mount() {
  const client = new QueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <DriverEnsureListener />
    </QueryClientProvider>,
  );
  await act(async () => {}); // the subscription is set up
  return { client, view };
}

const emit = (payload: unknown) => act(async () => bridge.emit("driver:ensure", payload));

describe("DriverEnsureListener", () => {
  it("reports a driver the cached catalog lacks, and stops listening when unmounted", async () => {
    const { client, view } = await mount();
    signIn(client, [{ branch: { customerCompanyBranchId: "b1" }, items: [] }]);
    await emit(ZEBRA);
    await waitFor(() => expect(bridge.callsOf("driver_failed")).toEqual([ZEBRA]));
    expect(bridge.callsOf("log_line")).toEqual([{ line: NOT_PUBLISHED }]);
    view.unmount();
    await emit(ZEBRA);
    expect(bridge.callsOf("driver_failed")).toHaveLength(1);
  });

  it("a request that comes while nobody is signed in waits, then runs against the next account's catalog", async () => {
    const { client } = await mount();
    await emit(ZEBRA);
    expect(bridge.calls).toEqual([]);
    // The next account's catalog publishes the driver.
    const release = { platform: "vexlo-connect-driver-zebra", releaseId: null };
    await act(async () => signIn(client, [{ branch: { customerCompanyBranchId: "b2" }, items: [release] }]));
    await waitFor(() => expect(bridge.callsOf("driver_failed")).toEqual([ZEBRA]));
    expect(bridge.callsOf("log_line")).toEqual([{ line: NOT_PUBLISHED }]);
  });

  it("after a sign-out, a request waits for the next account instead of using the last one's catalog", async () => {
    const { client } = await mount();
    signIn(client, [{ branch: { customerCompanyBranchId: "b1" }, items: [] }]);
    await act(async () => useAuthStore.getState().clearAuth());
    await emit(ZEBRA);
    expect(bridge.callsOf("log_line")).toEqual([]);
    expect(client.getQueryData(catalogKey(currentSession()))).toBeUndefined();
  });

  it("while the cloud refuses this launcher's version, waiting and new requests end failed with the reason", async () => {
    await mount();
    await emit(ZEBRA);
    await act(async () => useLauncherUpdateGateStore.getState().requireUpdate());
    await emit({ package: "escpos@1.2.0", target: "linux-x64" });
    await waitFor(() => expect(bridge.callsOf("driver_failed")).toHaveLength(2));
    expect(bridge.callsOf("log_line")).toEqual([
      { line: "driver zebra@1.0.0 windows-x64 FALHOU: o launcher precisa ser atualizado antes de instalar drivers" },
      { line: "driver escpos@1.2.0 linux-x64 FALHOU: o launcher precisa ser atualizado antes de instalar drivers" },
    ]);
  });
});
