// A connector stand-in asks the launcher's real local API for drivers; the
// page finds them in the fake cloud's catalog and the backend installs the
// signed package, or the request ends failed. The driver packages of the
// catalog are no apps: the main screen never draws them as cards.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { e2eSuite, printCloudLogOnFailure } from "./harness/fixtures";

const e2e = e2eSuite();
const temps: string[] = [];

afterEach(() => {
  for (const t of temps.splice(0)) fs.rmSync(t, { recursive: true, force: true });
});

async function ensure(api: { url: string; token: string }, pkg: string, target: string): Promise<string> {
  const r = await fetch(`${api.url}/drivers/ensure`, {
    method: "POST",
    headers: { authorization: `Bearer ${api.token}`, "content-type": "application/json" },
    body: JSON.stringify({ package: pkg, target }),
  });
  const body = (await r.json()) as { status?: string; error?: string };
  if (!body.status) throw new Error(`local API answered ${r.status}: ${JSON.stringify(body)}`);
  return body.status;
}

async function settles(api: { url: string; token: string }, pkg: string, target: string): Promise<string> {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const status = await ensure(api, pkg, target);
    if (status !== "downloading" || Date.now() > deadline) return status;
    await new Promise((r) => setTimeout(r, 200));
  }
}

describe("driver requests", () => {
  it("installs a published driver and fails one the catalog lacks", async () => {
    const cloud = await e2e.cloud();
    printCloudLogOnFailure(cloud);
    cloud.publishRelease({
      platform: "vexlo-connect-driver-escpos",
      version: "1.2.0",
      format: "zip",
      target: "linux-x64",
      files: { "driver.json": JSON.stringify({ library: "escpos.so" }), "escpos.so": "\u007fELF driver bytes" },
    });
    const user = cloud.addUser({ email: "ana@loja.test" });
    cloud.addBranch({
      name: "Loja Centro",
      users: [user.id],
      items: [{ platform: "vexlo-connect-driver-escpos" }, { platform: "vexlo-connect" }],
    });
    const tokens = cloud.issueTokens(user.id);
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-e2e-home-"));
    temps.push(home);
    const app = await e2e.launch({
      localApi: true,
      env: { HOME: home },
      prepare: async (host) => {
        await host.invoke("session_save", { session: tokens });
      },
    });
    const driverCard = app.page.locator('[data-platform="vexlo-connect-driver-escpos"]');
    const apps = app.page.getByRole("region", { name: "Loja Centro" }).getByRole("article");
    await app.page.locator('[data-platform="vexlo-connect"]').waitFor({ timeout: 20_000 });
    expect(await apps.evaluateAll((cards) => cards.map((c) => c.getAttribute("data-platform")))).toEqual(["vexlo-connect"]);
    expect(await driverCard.count()).toBe(0);
    const api = JSON.parse(fs.readFileSync(path.join(app.localAppData, "Vexlo", "local-api.json"), "utf8"));

    expect(await ensure(api, "escpos@1.2.0", "linux-x64")).toBe("downloading");
    expect(await settles(api, "escpos@1.2.0", "linux-x64")).toBe("ready");
    const installed = path.join(app.localAppData, "vexlo-connect", "drivers", "escpos", "1.2.0", "linux-x64");
    expect(fs.readFileSync(path.join(installed, "escpos.so"), "utf8")).toBe("\u007fELF driver bytes");
    expect(JSON.parse(fs.readFileSync(path.join(installed, "driver.json"), "utf8")).library).toBe("escpos.so");
    const install = app.invocations.find((i) => i.cmd === "install_driver");
    expect(install?.args).toMatchObject({ package: "escpos@1.2.0", target: "linux-x64" });
    // Installed, the driver is still no app: the next look at the machine draws no card for it.
    const looks = app.invocations.filter((i) => i.cmd === "local_state").length;
    await expect
      .poll(() => app.invocations.filter((i) => i.cmd === "local_state" && i.answer).length, { timeout: 20_000 })
      .toBeGreaterThan(looks);
    expect(await driverCard.count()).toBe(0);
    expect(await app.page.getByRole("button", { name: "Instalar" }).count()).toBe(1);

    expect(await ensure(api, "zebra@1.0.0", "linux-x64")).toBe("downloading");
    expect(await settles(api, "zebra@1.0.0", "linux-x64")).toBe("failed");
    const lines = app.invocations.filter((i) => i.cmd === "log_line").map((i) => (i.args as { line: string }).line);
    expect(lines).toContain("driver zebra@1.0.0 linux-x64 FALHOU: o cloud não publicou o driver zebra para esta conta");
    expect(app.invocations.filter((i) => i.cmd === "driver_failed").map((i) => i.args)).toEqual([
      { package: "zebra@1.0.0", target: "linux-x64" },
    ]);
    await app.screenshot("drivers-after-requests");
  });
});
