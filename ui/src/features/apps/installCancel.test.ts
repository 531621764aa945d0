// The install's cancel reaches a cloud call under way: a cloud that took the
// call and never answers does not hold the install, nor its cancel.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import { startFakeCloud } from "../../test/fakeCloud";

const cloud = await startFakeCloud();
vi.stubEnv("VITE_CLOUD_BASE_URL", cloud.url);
const { fetchDownloadInfo } = await import("../../catalog/downloadInfo");
const { requestCancel, setCancelBackend } = await import("../../stores/cancelMarks");
const { runInstallFlow } = await import("./installFlow");
const { useAuthStore } = await import("../../stores/auth");

afterAll(() => cloud.close());

let bridge: FakeBridge;
beforeEach(() => {
  cloud.reset();
  useAuthStore.setState({ accessToken: "A1", refreshToken: "R1", user: { email: "loja@exemplo.com" } });
  bridge = installFakeBridge({ log_line: () => null });
  setCancelBackend({ cancelInstall: async () => null, listenProgress: async () => null });
});
afterEach(() => removeFakeBridge());

describe("cancel during the cloud call of an install", () => {
  it("ends the flow at once as cancelled while the cloud still holds the call", async () => {
    cloud.on("GET", "/me/releases/r1/download", { hold: "head" });
    const steps: string[] = [];
    const flow = runInstallFlow(
      {
        logLine: async (line) => void steps.push(line),
        runtimePlatforms: async () => [],
        runtimeTarget: async () => "linux-x64",
        fetchDownloadInfo,
        ensureDiskSpace: async () => steps.push("disk"),
        installRuntime: async () => null,
        installRelease: async () => {
          throw new Error("not reached");
        },
      },
      "b1",
      { platform: "vexlo-edge", releaseId: "r1" },
    );
    for (let i = 0; i < 200 && cloud.calls.length === 0; i++) await new Promise((r) => setTimeout(r, 10));
    expect(cloud.calls).toHaveLength(1);
    await requestCancel("vexlo-edge");
    await expect(flow).resolves.toMatchObject({ status: "cancelled" });
    expect(steps).toEqual(["instalar vexlo-edge — clicado", "instalar vexlo-edge — cancelado pela loja"]);
    expect(bridge.callsOf("log_line").map((a) => a.line)).toEqual([
      "download r1 target=any kind=bundle — pedindo ao cloud…",
      "download r1 FALHOU: cancelado pelo usuário",
    ]);
  });
});
