import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import type { ConnectorItem } from "./autoUpdateCheck";
import { ConnectAutoUpdater } from "./ConnectAutoUpdater";

const FIRST = 50;
const SLOW = 1000;

const connector: ConnectorItem = {
  platform: "vexlo-connect",
  delivery: "managed",
  installedVersion: "1.2.0",
  latestVersion: "1.3.0",
  updateAvailable: true,
};

let bridge: FakeBridge;
let logged: string[];

beforeEach(() => {
  vi.useFakeTimers();
  logged = [];
  bridge = installFakeBridge({
    log_line: (args) => void logged.push(String(args.line)),
  });
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

function mount(install: (item: ConnectorItem) => Promise<{ status: string }>, items = [connector]) {
  const client = new QueryClient();
  return render(
    <QueryClientProvider client={client}>
      <ConnectAutoUpdater items={items} install={install} firstCheckDelayMs={FIRST} slowPollMs={SLOW} />
    </QueryClientProvider>,
  );
}

describe("ConnectAutoUpdater schedule", () => {
  it("checks first after the first delay, then after the slow poll", async () => {
    bridge.answer("connect_update_gate", () => ({ aplicar: true, motivo: "ok" }));
    const install = vi.fn(async () => ({ status: "succeeded" }));
    mount(install, [{ ...connector }]);
    await act(() => vi.advanceTimersByTimeAsync(FIRST - 1));
    expect(bridge.callsOf("connect_update_gate")).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.callsOf("connect_update_gate")).toEqual([{ installed: "1.2.0", latest: "1.3.0" }]);
    expect(install).toHaveBeenCalledTimes(1);
    expect(logged).toEqual([
      "auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando",
      "auto-update vexlo-connect: terminou em succeeded",
    ]);
    await act(() => vi.advanceTimersByTimeAsync(SLOW));
    expect(bridge.callsOf("connect_update_gate")).toHaveLength(2);
  });

  it("backs off while the connector is busy", async () => {
    bridge.answer("connect_update_gate", () => ({ aplicar: false, motivo: "connect ocupado (imprimindo ou em cobrança), adiando" }));
    mount(async () => ({ status: "succeeded" }));
    const times: number[] = [];
    let clock = 0;
    for (let i = 0; i < 7; i++) {
      const before = bridge.callsOf("connect_update_gate").length;
      while (bridge.callsOf("connect_update_gate").length === before) {
        await act(() => vi.advanceTimersByTimeAsync(10));
        clock += 10;
      }
      times.push(clock);
    }
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(times[0]).toBe(FIRST);
    expect(gaps).toEqual([50, 100, 200, 400, 800, 1000]);
  });

  it("stops when the section goes away, also during an install", async () => {
    bridge.answer("connect_update_gate", () => ({ aplicar: true, motivo: "ok" }));
    let finish!: (o: { status: string }) => void;
    const install = vi.fn(() => new Promise<{ status: string }>((res) => (finish = res)));
    const view = mount(install);
    await act(() => vi.advanceTimersByTimeAsync(FIRST));
    expect(install).toHaveBeenCalledTimes(1);
    view.unmount();
    await act(async () => finish({ status: "succeeded" }));
    await act(() => vi.advanceTimersByTimeAsync(SLOW * 5));
    expect(bridge.callsOf("connect_update_gate")).toHaveLength(1);
  });

  // Its restart would cut the connector's install: the check waits for the next round.
  it("starts nothing while the launcher updates itself", async () => {
    bridge.answer("connect_update_gate", () => ({ aplicar: true, motivo: "ok" }));
    const install = vi.fn(async () => ({ status: "succeeded" }));
    useLauncherUpdateGateStore.getState().setUpdating(true);
    try {
      mount(install);
      await act(() => vi.advanceTimersByTimeAsync(FIRST));
      expect(bridge.callsOf("connect_update_gate")).toEqual([]);
      expect(install).not.toHaveBeenCalled();
    } finally {
      useLauncherUpdateGateStore.getState().setUpdating(false);
    }
    await act(() => vi.advanceTimersByTimeAsync(SLOW));
    expect(install).toHaveBeenCalledTimes(1);
  });

  it("a section gone before its first check never asks the gate", async () => {
    bridge.answer("connect_update_gate", () => ({ aplicar: true, motivo: "ok" }));
    const view = mount(async () => ({ status: "succeeded" }));
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(SLOW * 3));
    expect(bridge.callsOf("connect_update_gate")).toEqual([]);
  });
});
