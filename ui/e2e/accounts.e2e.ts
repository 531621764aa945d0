// One account's data stays with it: after "Sair" the next account sees its
// own branches, a renewal that ends after "Sair" does not sign in again, and
// a driver request that came while nobody was signed in runs once someone is.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { e2eSuite, printCloudLogOnFailure } from "./harness/fixtures";
import { branchSection, signInByEmail, waitForSignInScreen } from "./harness/screens";

const e2e = e2eSuite();
const temps: string[] = [];
afterEach(() => {
  for (const t of temps.splice(0)) fs.rmSync(t, { recursive: true, force: true });
});

async function twoAccounts() {
  const cloud = await e2e.cloud();
  printCloudLogOnFailure(cloud);
  const ana = cloud.addUser({ email: "ana@loja.test", name: "Ana" });
  const bruno = cloud.addUser({ email: "bruno@praia.test", name: "Bruno" });
  cloud.addBranch({ id: "branch-centro", name: "Loja Centro", users: [ana.id], items: [{ platform: "vexlo-menu" }] });
  cloud.addBranch({ id: "branch-praia", name: "Loja Praia", users: [bruno.id], items: [{ platform: "vexlo-self" }] });
  return { cloud, ana, bruno };
}

describe("accounts", () => {
  it("after Sair the next account sees its own branches, its catalog is fetched and its heartbeat sent", async () => {
    const { cloud, ana } = await twoAccounts();
    cloud.setOtpCode("482913");
    const app = await e2e.launch({ session: cloud.issueTokens(ana.id) });
    await branchSection(app, "Loja Centro").waitFor({ timeout: 20_000 });
    await expect.poll(() => cloud.requests({ method: "POST", path: "/me/machines/heartbeat" }).length).toBe(1);

    await app.page.getByRole("button", { name: "Sair" }).click();
    cloud.clearLog();
    await signInByEmail(app, "bruno@praia.test", "482913");
    await branchSection(app, "Loja Praia").waitFor({ timeout: 20_000 });
    await app.page.getByText("bruno@praia.test").waitFor();
    expect(await branchSection(app, "Loja Centro").count()).toBe(0);
    await app.screenshot("accounts-second-account");

    const me = cloud.requests({ method: "GET", path: "/auth/me" }).at(-1)!;
    const catalogs = cloud.requests({ method: "GET", path: "/me/catalog" });
    expect(catalogs.length).toBeGreaterThanOrEqual(1);
    expect(catalogs.every((r) => r.headers.authorization === me.headers.authorization)).toBe(true);
    await expect
      .poll(() => cloud.requests({ method: "POST", path: "/me/machines/heartbeat" }).map((r) => r.json?.customerCompanyBranchId))
      .toEqual(["branch-praia"]);
    const branches = app.invocations.filter((i) => i.cmd === "set_branch").map((i) => (i.args as { branchId: string }).branchId);
    expect(branches.at(-1)).toBe("branch-praia");
  });

  it("Sair during a token renewal stays signed out: the renewal's tokens are not stored and nothing more goes to the cloud", async () => {
    const { cloud, ana } = await twoAccounts();
    const app = await e2e.launch({ session: cloud.issueTokens(ana.id) });
    await branchSection(app, "Loja Centro").waitFor({ timeout: 20_000 });

    // The access token expires; the renewal is held while "Sair" is pressed.
    cloud.expireAccessTokens();
    cloud.script({ method: "POST", path: "/auth/refresh", delayMs: 2500 });
    await app.page.getByRole("button", { name: "Procurar versões novas" }).click();
    await cloud.waitForRequest((r) => r.path === "/auth/refresh");
    await app.page.getByRole("button", { name: "Sair" }).click();
    await waitForSignInScreen(app);
    const signedOutAt = cloud.requests().length;
    await cloud.waitForRequest((r) => r.path === "/auth/refresh" && r.status === 200);
    // Whatever the page would do with the renewal's answer, it has done it by now.
    await new Promise((r) => setTimeout(r, 1500));

    expect(await app.host.invoke("session_load")).toBeNull();
    expect(app.invocations.filter((i) => i.cmd === "session_save")).toEqual([]);
    const cloudCalls = cloud
      .requests()
      .slice(signedOutAt)
      .filter((r) => r.method !== "OPTIONS" && r.path !== "/auth/refresh" && /^\/(me|auth)\//.test(r.path));
    expect(cloudCalls.map((r) => `${r.method} ${r.path}`)).toEqual([]);
    await app.screenshot("accounts-signed-out-during-renewal");

    await app.restart();
    await waitForSignInScreen(app);
  });

  it("a driver request that came while signed out runs once an account signs in", async () => {
    const { cloud } = await twoAccounts();
    cloud.setOtpCode("482913");
    cloud.publishRelease({
      platform: "vexlo-connect-driver-escpos",
      version: "1.2.0",
      format: "zip",
      target: "linux-x64",
      files: { "driver.json": JSON.stringify({ library: "escpos.so" }), "escpos.so": "\u007fELF driver bytes" },
    });
    cloud.setCatalog("branch-praia", [{ platform: "vexlo-self" }, { platform: "vexlo-connect-driver-escpos" }]);
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-e2e-home-"));
    temps.push(home);
    const app = await e2e.launch({ localApi: true, env: { HOME: home } });
    await waitForSignInScreen(app);
    const api = JSON.parse(fs.readFileSync(path.join(app.localAppData, "Vexlo", "local-api.json"), "utf8"));
    const ensure = async () => {
      const r = await fetch(`${api.url}/drivers/ensure`, {
        method: "POST",
        headers: { authorization: `Bearer ${api.token}`, "content-type": "application/json" },
        body: JSON.stringify({ package: "escpos@1.2.0", target: "linux-x64" }),
      });
      return ((await r.json()) as { status?: string }).status;
    };

    expect(await ensure()).toBe("downloading");
    await expect.poll(() => app.invocations.some((i) => i.cmd === "plugin:event|listen")).toBe(true);
    // Nothing is asked of the cloud for it while nobody is signed in.
    expect(cloud.requests({ path: "/me/*" })).toEqual([]);

    await signInByEmail(app, "bruno@praia.test", "482913");
    await expect.poll(ensure, { timeout: 30_000, interval: 200 }).toBe("ready");
    const installed = path.join(app.localAppData, "vexlo-connect", "drivers", "escpos", "1.2.0", "linux-x64");
    expect(fs.readFileSync(path.join(installed, "escpos.so"), "utf8")).toBe("\u007fELF driver bytes");
    expect(app.invocations.filter((i) => i.cmd === "install_driver").map((i) => i.args)).toMatchObject([
      { package: "escpos@1.2.0", target: "linux-x64" },
    ]);
  });
});
