// The main screen over a real machine: two branches whose catalogs are merged
// with what the real backend reports installed and running, the heartbeat each
// branch sends, and one session renewal shared by three calls refused at once.
import { describe, expect, it } from "vitest";
import type { FakeCloud } from "../../tests/fake-cloud/server.js";
import { e2eSuite } from "./harness/fixtures";
import type { Launcher } from "./harness/launcher";
import { installApp, installRuntime } from "./harness/machine";
import { appGroup, branchSection, waitForMainScreen } from "./harness/screens";

// What the heartbeat repeats of a local_state answer.
interface MachineState {
  machineId: string;
  specs: { os: string; osVersion: string; arch: string; cpuCores: number; memoryMb: number; diskFreeMb: number };
  installed: unknown[];
}

const e2e = e2eSuite();

// A shop with two branches. This machine has the Node runtime, the web app
// vexlo-frontman (stopped, and a newer one is published since) and the
// connector (running); vexlo-self is published but not installed here.
async function shopWithMachine(): Promise<{ cloud: FakeCloud; app: Launcher }> {
  const cloud = await e2e.cloud();
  const user = cloud.addUser({ email: "gerente@loja.test", name: "Gerente" });
  const node = cloud.publishRelease({ platform: "vexlo-node", version: "20.11.1", template: "node-runtime", target: "linux-x64" });
  const frontman = cloud.publishRelease({ platform: "vexlo-frontman", version: "1.8.0", template: "node-app" });
  const connect = cloud.publishRelease({ platform: "vexlo-connect", version: "1.0.0", template: "connect" });
  cloud.publishRelease({ platform: "vexlo-self", version: "1.2.0", template: "node-app" });
  cloud.publishRelease({ platform: "vexlo-kitchen", version: "3.1.0", template: "apk", notes: "Pedidos na cozinha" });
  cloud.addBranch({
    id: "branch-centro",
    name: "Loja Centro",
    users: [user.id],
    items: [
      { platform: "vexlo-self" },
      { platform: "vexlo-frontman" },
      { platform: "vexlo-connect", displayName: "Connect da loja" },
      { platform: "vexlo-node" },
      { platform: "vexlo-kitchen", delivery: "download" },
    ],
  });
  cloud.addBranch({ id: "branch-norte", name: "Loja Norte", users: [user.id], items: [{ platform: "vexlo-connect" }] });

  const app = await e2e.launch({
    session: cloud.issueTokens(user.id),
    prepare: async (host) => {
      await installRuntime(host, node);
      await installApp(host, frontman, { steps: [{ kind: "extract" }, { kind: "swap" }] });
      await installApp(host, connect);
    },
  });
  cloud.publishRelease({ platform: "vexlo-frontman", version: "1.9.0", template: "node-app", notes: "Mais rápida" });
  return { cloud, app };
}

const HEARTBEAT_KEYS = [
  "customerCompanyBranchId",
  "machineId",
  "launcherVersion",
  "os",
  "osVersion",
  "arch",
  "cpuCores",
  "memoryMb",
  "diskFreeMb",
  "installedApps",
];

describe("main screen", () => {
  it("shows both branches merged with the machine's installed and running apps", async () => {
    const { app } = await shopWithMachine();
    await waitForMainScreen(app);
    await branchSection(app, "Loja Norte").getByText("1 de 1 app no ar").waitFor();
    await branchSection(app, "Loja Centro").getByText("1 de 2 apps no ar").waitFor();
    await app.page.getByText("gerente@loja.test").waitFor();

    // Installed first, each half in the catalog's order; runtimes and Android apps apart.
    const machine = await appGroup(app, "Loja Centro", "Nesta máquina").innerText();
    const order = ["Plataforma", "Connect da loja", "Autoatendimento"].map((label) => machine.indexOf(label));
    expect(order.every((at) => at >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    await expect.poll(() => appGroup(app, "Loja Centro", "Dependências").innerText()).toContain("Node.js");
    await expect.poll(() => appGroup(app, "Loja Centro", "Aparelhos Android").innerText()).toContain("App da cozinha");
    await app.screenshot("main-two-branches");
    await branchSection(app, "Loja Norte").scrollIntoViewIfNeeded();
    await app.screenshot("main-two-branches-second");
  });

  it("ticks only the uptime counters in view, and a counter scrolled into view shows the right time at once", async () => {
    const { app } = await shopWithMachine();
    await waitForMainScreen(app);
    // The connector runs in both branches: its counter in the first one is in
    // view, the second branch's lies below the window's bottom.
    const uptime = (branch: string) => branchSection(app, branch).locator('[title^="No ar desde"]');
    await uptime("Loja Norte").waitFor({ state: "attached" });
    const below = await uptime("Loja Norte").evaluate((el) => el.getBoundingClientRect().top > window.innerHeight);
    expect(below).toBe(true);

    const hidden = await uptime("Loja Norte").innerText();
    const shown = await uptime("Loja Centro").innerText();
    await expect.poll(() => uptime("Loja Centro").innerText(), { timeout: 10_000 }).not.toBe(shown);
    await expect.poll(() => uptime("Loja Centro").innerText(), { timeout: 10_000 }).not.toBe(hidden);
    expect(await uptime("Loja Norte").innerText()).toBe(hidden);

    // Both count the same run: once in view, the second one shows the time the
    // first one showed plus what has passed since. (The first may leave the
    // view when the second comes in, and then rightly stops ticking, so the
    // two are not compared side by side.)
    const seconds = (text: string) => text.split(":").reduce((total, part) => total * 60 + Number(part), 0);
    const counted = seconds(await uptime("Loja Centro").innerText());
    const countedAt = Date.now();
    await uptime("Loja Norte").scrollIntoViewIfNeeded();
    await expect
      .poll(
        async () => {
          const text = await uptime("Loja Norte").innerText();
          const expected = counted + (Date.now() - countedAt) / 1000;
          return text !== hidden && Math.abs(seconds(text) - expected) < 2;
        },
        { timeout: 10_000 },
      )
      .toBe(true);
  });

  it("sends one heartbeat per branch with the machine as the backend reports it", async () => {
    const { cloud, app } = await shopWithMachine();
    await waitForMainScreen(app);
    const beats = await Promise.all(
      ["branch-centro", "branch-norte"].map((id) =>
        cloud.waitForRequest(
          (r) =>
            r.method === "POST" && r.path === "/me/machines/heartbeat" && r.json?.customerCompanyBranchId === id && r.status !== null,
        ),
      ),
    );
    const states = app.invocations
      .filter((i) => i.cmd === "local_state" && i.answer?.ok)
      .map((i) => (i.answer as { value: MachineState }).value);
    for (const beat of beats) {
      expect(beat.status).toBe(204);
      expect(Object.keys(beat.json)).toEqual(HEARTBEAT_KEYS);
      expect(beat.headers.authorization).toMatch(/^Bearer at_/);
      // The body is one local_state answer as received, keys in the heartbeat's order.
      const bodies = states.map((state) =>
        JSON.stringify({
          customerCompanyBranchId: beat.json.customerCompanyBranchId,
          machineId: state.machineId,
          launcherVersion: "1.5.3",
          os: state.specs.os,
          osVersion: state.specs.osVersion,
          arch: state.specs.arch,
          cpuCores: state.specs.cpuCores,
          memoryMb: state.specs.memoryMb,
          diskFreeMb: state.specs.diskFreeMb,
          installedApps: state.installed,
        }),
      );
      expect(bodies).toContain(JSON.stringify(beat.json));
    }
    const connect = beats[0].json.installedApps.find((a: { platform: string }) => a.platform === "vexlo-connect");
    expect(connect.running).toMatchObject({ pid: expect.any(Number), startedAt: expect.any(String) });
    expect(beats[0].json.installedApps.find((a: { platform: string }) => a.platform === "vexlo-frontman").running).toBeNull();
    const branches = app.invocations.filter((i) => i.cmd === "set_branch").map((i) => i.args);
    expect(branches).toEqual(expect.arrayContaining([{ branchId: "branch-centro" }, { branchId: "branch-norte" }]));
  });

  it("renews an expired token once for three calls refused at the same time", async () => {
    const { cloud, app } = await shopWithMachine();
    await waitForMainScreen(app);
    await branchSection(app, "Loja Norte").getByText("1 de 1 app no ar").waitFor();
    await cloud.waitForRequest((r) => r.path === "/me/machines/heartbeat" && r.json?.customerCompanyBranchId === "branch-norte");
    await cloud.waitForRequest((r) => r.path === "/me/machines/heartbeat" && r.json?.customerCompanyBranchId === "branch-centro");

    cloud.expireAccessTokens();
    // The renewal answers late, so the three refusals all come while it is under way.
    cloud.script({ method: "POST", path: "/auth/refresh", delayMs: 1500, times: 1 });
    cloud.clearLog();
    await app.page.getByRole("button", { name: "Procurar versões novas" }).click();

    const calls = (r: { method: string; path: string }) =>
      (r.method === "GET" && r.path === "/me/catalog") || (r.method === "POST" && r.path === "/me/machines/heartbeat");
    const renewed = () => cloud.requests().filter((r) => calls(r) && (r.status === 200 || r.status === 204));
    await expect.poll(() => renewed().length, { timeout: 20_000 }).toBeGreaterThanOrEqual(3);
    const refreshes = cloud.requests({ method: "POST", path: "/auth/refresh" });
    expect(refreshes.map((r) => r.status)).toEqual([200]);
    const answered = cloud.requests().filter(calls);
    expect(answered.map((r) => r.status).sort((a, b) => Number(a) - Number(b))).toEqual([200, 204, 204, 401, 401, 401]);
    // Every refused call was sent before the renewal was answered, and repeated after it.
    const refusedTokens = new Set(answered.filter((r) => r.status === 401).map((r) => r.headers.authorization));
    const renewedTokens = new Set(answered.filter((r) => r.status !== 401).map((r) => r.headers.authorization));
    expect(refusedTokens.size).toBe(1);
    expect(renewedTokens.size).toBe(1);
    expect([...refusedTokens][0]).not.toEqual([...renewedTokens][0]);
    await expect.poll(() => app.invocations.filter((i) => i.cmd === "session_save").length).toBe(1);
    await app.page.getByText("1 de 2 apps no ar").waitFor();
  });
});
