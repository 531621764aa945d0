// The connector's automatic update: installed at 1.2.0, 1.3.0 published, a
// connector stand-in whose /health first says it is busy (printing), then
// free. The page's clock is driven so the two-minute waits pass at once.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { e2eSuite, printCloudLogOnFailure } from "./harness/fixtures";

const e2e = e2eSuite();
const cleanups: (() => Promise<void> | void)[] = [];

afterEach(async () => {
  for (const c of cleanups.splice(0)) await c();
});

// Answers /health as the connector does; `busy` is read at each request.
async function healthStandIn(): Promise<{ port: number; setBusy(b: boolean): void; requests(): number }> {
  let busy = true;
  let count = 0;
  const server = http.createServer((req, res) => {
    count++;
    const body = JSON.stringify({ status: "ok", version: "1.2.0", busy });
    res.writeHead(req.url === "/health" ? 200 : 404, { "content-type": "application/json", connection: "close" });
    res.end(body);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  cleanups.push(() => new Promise<void>((r) => server.close(() => r())));
  return {
    port: (server.address() as { port: number }).port,
    setBusy: (b) => void (busy = b),
    requests: () => count,
  };
}

describe("connector auto-update", () => {
  it("waits while the connector is busy, then updates it", async () => {
    const cloud = await e2e.cloud();
    printCloudLogOnFailure(cloud);
    const first = cloud.publishRelease({ platform: "vexlo-connect", version: "1.2.0", template: "connect" });
    const user = cloud.addUser({ email: "ana@loja.test" });
    cloud.addBranch({ name: "Loja Centro", users: [user.id], items: [{ platform: "vexlo-connect", displayName: "Vexlo Connect" }] });
    const tokens = cloud.issueTokens(user.id);
    const health = await healthStandIn();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-e2e-home-"));
    cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));

    const app = await e2e.launch({
      env: { HOME: home },
      prepare: async (host) => {
        await host.invoke("session_save", { session: tokens });
        // The connector as the shop had it: 1.2.0 installed through the real install.
        const r = await fetch(`${cloud.url}/me/releases/${first.id}/download?target=any&kind=bundle`, {
          headers: { authorization: `Bearer ${tokens.accessToken}` },
        });
        const info = (await r.json()) as { version: string; url: string; sha256: string; signature: string; installSteps?: unknown[] };
        const outcome = (await host.invoke("install_release", {
          request: {
            app: "vexlo-connect",
            toVersion: info.version,
            steps: info.installSteps ?? [],
            releaseId: first.id,
            url: info.url,
            sha256: info.sha256,
            signature: info.signature,
          },
        })) as { status: string };
        expect(outcome.status).toBe("succeeded");
        // Where the gate finds the connector's own port.
        const connectDir = path.join(host.localAppData, "vexlo-connect");
        fs.mkdirSync(connectDir, { recursive: true });
        fs.writeFileSync(path.join(connectDir, "local-api.json"), JSON.stringify({ port: health.port }));
      },
    });
    cloud.publishRelease({ platform: "vexlo-connect", version: "1.3.0", template: "connect" });

    // Fake timers from here on; the page loads again under them and reads the new catalog.
    await app.context.clock.install();
    await app.page.reload();
    // The section knows both versions once its card offers the update.
    const card = app.page.locator('[data-platform="vexlo-connect"]');
    await card.getByText(/nova versão 1\.3\.0|disponível/).waitFor({ timeout: 20_000 });

    const gateAnswers = () =>
      app.invocations
        .filter((i) => i.cmd === "connect_update_gate" && i.answer)
        .map((i) => (i.answer as { ok: boolean; value?: { aplicar: boolean; motivo: string } }).value);
    const logLines = () => app.invocations.filter((i) => i.cmd === "log_line").map((i) => (i.args as { line: string }).line);

    // Two minutes after the section shows: the gate hears the connector is busy.
    await app.page.clock.fastForward("02:00");
    await expect.poll(gateAnswers, { timeout: 20_000 }).toHaveLength(1);
    expect(gateAnswers()[0]).toEqual({ aplicar: false, motivo: "connect ocupado (imprimindo ou em cobrança), adiando" });
    await app.screenshot("connect-update-postponed");

    // Postponed by two minutes; by then the connector is free.
    health.setBusy(false);
    await app.page.clock.fastForward("01:50");
    await new Promise((r) => setTimeout(r, 500));
    expect(gateAnswers()).toHaveLength(1);
    await app.page.clock.fastForward("00:15");
    await expect.poll(gateAnswers, { timeout: 30_000 }).toHaveLength(2);
    expect(gateAnswers()[1]?.aplicar).toBe(true);
    await expect.poll(logLines, { timeout: 60_000 }).toContain("auto-update vexlo-connect: terminou em succeeded");
    expect(logLines()).toContain("auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando");
    const install = app.invocations.find((i) => i.cmd === "install_release");
    expect(install?.args).toMatchObject({ request: { app: "vexlo-connect", fromVersion: "1.2.0", toVersion: "1.3.0" } });
    const installedVersion = async () => {
      const local = (await app.host.invoke("local_state")) as { installed: { platform: string; version: string }[] };
      return local.installed.find((a) => a.platform === "vexlo-connect")?.version;
    };
    expect(await installedVersion()).toBe("1.3.0");
    await app.page.clock.fastForward("00:10");
    await card.getByText(/nova versão|disponível/).waitFor({ state: "detached", timeout: 20_000 });
    await app.screenshot("connect-update-done");
  });
});
