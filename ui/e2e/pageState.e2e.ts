// The page keeps working when the network or the cloud does not: local
// controls run while the web view reports no network, a cloud call without
// an answer says so in Portuguese naming the cloud (the request's address
// goes to the launcher log), and a catalog of the wrong shape is an error on a
// screen that still offers "Sair".
import { describe, expect, it } from "vitest";
import { card, launcherLog, openShopWithApp } from "./appsSetup";
import { e2eSuite } from "./harness/fixtures";
import { waitForSignInScreen } from "./harness/screens";

const e2e = e2eSuite();
const MENU = "vexlo-menu";
const NODE = "vexlo-node";

describe("page state", () => {
  it("without network the app controls still reach the backend, and a cloud call fails at once with its text", async () => {
    const cloud = await e2e.cloud();
    cloud.publishRelease({ platform: "vexlo-self", version: "1.2.0", template: "node-app" });
    const app = await openShopWithApp(e2e, cloud, {
      platform: MENU,
      version: "1.0.0",
      items: [{ platform: MENU }, { platform: NODE }, { platform: "vexlo-self" }],
    });
    const menu = card(app, MENU);
    await menu.getByText("No ar").waitFor({ timeout: 15_000 });

    await app.context.setOffline(true);
    await menu.getByRole("button", { name: "Parar" }).click();
    await menu.getByText("Parado").waitFor({ timeout: 15_000 });
    await menu.getByRole("button", { name: "Iniciar" }).click();
    await menu.getByText("No ar").waitFor({ timeout: 15_000 });
    expect(app.invocations.filter((i) => i.cmd === "stop_app" || i.cmd === "start_app").map((i) => i.cmd)).toEqual([
      "stop_app",
      "start_app",
    ]);

    const self = card(app, "vexlo-self");
    await self.getByRole("button", { name: "Instalar" }).click();
    const help = self.getByRole("alert");
    await help.waitFor({ timeout: 10_000 });
    const text = await help.innerText();
    expect(text).toContain(`Não foi possível falar com o cloud em ${cloud.url}. Confira a internet e tente de novo.`);
    expect(text).not.toContain("/me/releases/");
    await app.screenshot("page-state-offline");
    const lines = app.invocations.filter((i) => i.cmd === "log_line").map((i) => (i.args as { line: string }).line);
    const release = lines.find((l) => l.startsWith(`cloud GET ${cloud.url}/me/releases/`));
    expect(release).toMatch(/\/download\?target=any&kind=bundle&customerCompanyBranchId=branch-centro sem resposta: /);
    await expect.poll(() => launcherLog(app.localAppData)).toContain(release!);
  });

  it("a catalog of the wrong shape is an error naming the cloud; the log names the address; Sair still works", async () => {
    const cloud = await e2e.cloud();
    const user = cloud.addUser({ email: "ana@loja.test", name: "Ana" });
    cloud.addBranch({ name: "Loja Centro", users: [user.id] });
    cloud.script({ method: "GET", path: "/me/catalog", status: 200, body: { branches: [] } });
    const app = await e2e.launch({ session: cloud.issueTokens(user.id) });
    const alert = app.page.getByRole("alert");
    await alert.waitFor({ timeout: 20_000 });
    expect(await alert.innerText()).toContain("Não foi possível carregar o catálogo. Confira a internet e tente de novo.");
    expect(await alert.innerText()).toContain(`O cloud em ${cloud.url} respondeu em formato inesperado.`);
    expect(await alert.innerText()).not.toContain("/me/catalog");
    await expect
      .poll(() => launcherLog(app.localAppData))
      .toContain(`cloud GET ${cloud.url}/me/catalog respondeu em formato inesperado`);
    expect(await app.page.getByRole("status", { name: "Carregando" }).count()).toBe(0);
    await app.screenshot("page-state-catalog-wrong-shape");
    await app.page.getByRole("button", { name: "Sair" }).click();
    await waitForSignInScreen(app);
  });
});
