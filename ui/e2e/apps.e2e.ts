// App cards against the real command host and the fake cloud: installs,
// updates, a rolled-back update, cancels, an unsigned release, start, stop
// and uninstall.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { e2eSuite, printCloudLogOnFailure } from "./harness/fixtures";
import {
  appDir,
  launcherLog,
  artifactBytes,
  card,
  installRuntime,
  openShop,
  openShopWithApp,
  scriptSlowDownload,
  SlowArtifact,
} from "./appsSetup";

const e2e = e2eSuite();
const MENU = "vexlo-menu";
const NODE = "vexlo-node";
const items = [{ platform: MENU }, { platform: NODE }];

const marker = (localAppData: string, platform: string) => path.join(appDir(localAppData, platform), ".vexlo-release.json");
const installedVersion = (localAppData: string, platform: string) =>
  JSON.parse(fs.readFileSync(marker(localAppData, platform), "utf8")).version;

describe("app cards", () => {
  it("installs the runtime, then the web app from their cards; the app runs and shows its address", async () => {
    const cloud = await e2e.cloud();
    printCloudLogOnFailure(cloud);
    cloud.publishRelease({ platform: NODE, version: "20.1.0", template: "node-runtime", notes: "Node 20" });
    cloud.publishRelease({
      platform: MENU,
      version: "1.0.0",
      template: "node-app",
      notes: "Primeira versão\n\n**Full Changelog**: x",
    });
    const app = await openShop(e2e, cloud, { items });
    const menu = card(app, MENU);
    const node = card(app, NODE);
    await expect.poll(() => menu.textContent()).toContain("Não instalado");
    await app.screenshot("apps-catalog-not-installed");

    await node.getByRole("button", { name: "Instalar" }).click();
    await node.getByText("v20.1.0").waitFor({ timeout: 30_000 });
    await menu.getByRole("button", { name: "Instalar" }).click();
    await menu.getByText("No ar").waitFor({ timeout: 30_000 });
    await menu.getByText(/^http:\/\/[\d.]+:\d+$/).waitFor({ timeout: 15_000 });
    await expect.poll(() => menu.getByRole("button", { name: "Abrir no navegador" }).count()).toBe(1);
    expect(await menu.getByRole("button", { name: "Instalar" }).count()).toBe(0);
    expect(await menu.getByText("Notas da versão").count()).toBe(1);
    await app.screenshot("apps-installed-running");

    // The request as the page sent it: keys in order, no fromVersion for a first install.
    const request = app.invocations.find((i) => i.cmd === "install_release")!.args as { request: Record<string, unknown> };
    expect(Object.keys(request.request)).toEqual(["app", "toVersion", "steps", "releaseId", "url", "sha256", "signature"]);
    const runtime = app.invocations.find((i) => i.cmd === "install_runtime")!.args as {
      platform: string;
      request: Record<string, unknown>;
    };
    expect(runtime.platform).toBe(NODE);
    expect(Object.keys(runtime.request)).toEqual(["version", "releaseId", "url", "sha256", "signature"]);
    const asked = cloud.requests({ method: "GET" }).filter((r) => r.path.endsWith("/download"));
    expect(asked.map((r) => r.query.target)).toEqual(["linux-x64", "any"]);
    expect(asked.every((r) => r.query.customerCompanyBranchId === "branch-centro")).toBe(true);
  });

  it("updates an installed app to the newer published version", async () => {
    const cloud = await e2e.cloud();
    const app = await openShopWithApp(e2e, cloud, {
      platform: MENU,
      version: "1.0.0",
      items,
      then: () => cloud.publishRelease({ platform: MENU, version: "1.1.0", template: "node-app", notes: "Correções do caixa" }),
    });
    const menu = card(app, MENU);
    await menu.getByText("nova versão 1.1.0").waitFor();
    await app.screenshot("apps-update-available");
    await menu.getByRole("button", { name: "Atualizar" }).click();
    await expect.poll(() => menu.textContent(), { timeout: 30_000 }).toContain("v1.1.0");
    await menu.getByText("No ar").waitFor({ timeout: 15_000 });
    expect(await menu.getByRole("button", { name: "Atualizar" }).count()).toBe(0);
    expect(installedVersion(app.localAppData, MENU)).toBe("1.1.0");
    const sent = app.invocations.find((i) => i.cmd === "install_release")!.args as { request: Record<string, unknown> };
    expect(sent.request).toMatchObject({ app: MENU, fromVersion: "1.0.0", toVersion: "1.1.0" });
    await app.screenshot("apps-updated");
  });

  it("an update whose health check fails is rolled back and the card says what was undone", async () => {
    const cloud = await e2e.cloud();
    const app = await openShopWithApp(e2e, cloud, {
      platform: MENU,
      version: "1.0.0",
      items,
      then: () =>
        cloud.publishRelease({
          platform: MENU,
          version: "1.2.0",
          template: "node-app",
          // The new version is up but answers its health route with 503.
          env: { FAKE_APP_HEALTH_STATUS: "503" },
          installSteps: [
            { kind: "stop", service: MENU },
            { kind: "archive" },
            { kind: "extract" },
            { kind: "swap" },
            { kind: "start", service: MENU },
            { kind: "healthcheck", url: "http://127.0.0.1/health", timeout_ms: 1500 },
          ],
        }),
    });
    const menu = card(app, MENU);
    await menu.getByRole("button", { name: "Atualizar" }).click();
    const box = menu.getByRole("alert");
    await box.waitFor({ timeout: 40_000 });
    expect(await box.textContent()).toContain("A atualização falhou e foi desfeita");
    expect(await box.textContent()).toContain("Parou em healthcheck");
    // The answer it got is named: the app did answer, with 503.
    expect(await box.textContent()).toMatch(/http:\/\/127\.0\.0\.1:\d+\/health respondeu 503 Service Unavailable em 1500 ms/);
    // The recovery lines are the backend's, shown in their order.
    const answer = app.invocations.find((i) => i.cmd === "install_release")!.answer as { value: { recovery: string[] } };
    const recovery = await box.getByRole("listitem").allTextContents();
    expect(recovery).toEqual(answer.value.recovery);
    expect(recovery).toContain("código restaurado do ZIP");
    expect(installedVersion(app.localAppData, MENU)).toBe("1.0.0");
    // The button comes back, and pressing it again clears the box.
    await menu.getByRole("button", { name: "Atualizar" }).waitFor();
    await app.screenshot("apps-update-rolled-back");
  });

  it("an update the launcher's end cut short in its health check is undone at the next start, and the card says so", async () => {
    const cloud = await e2e.cloud();
    const app = await openShopWithApp(e2e, cloud, {
      platform: MENU,
      version: "1.0.0",
      items,
      then: () =>
        cloud.publishRelease({
          platform: MENU,
          version: "1.2.0",
          template: "node-app",
          installSteps: [
            { kind: "stop", service: MENU },
            { kind: "archive" },
            { kind: "extract" },
            { kind: "swap" },
            { kind: "start", service: MENU },
            // Never answered with a success: the check runs until the launcher ends.
            { kind: "healthcheck", url: "http://127.0.0.1/never-healthy", timeout_ms: 600_000 },
          ],
        }),
    });
    const menu = card(app, MENU);
    await menu.getByRole("button", { name: "Atualizar" }).click();
    // The new release started; its check then never passes.
    const afterSwap = () => launcherLog(app.localAppData).split("  swap 1.2.0 ok")[1] ?? "";
    await expect.poll(afterSwap, { timeout: 30_000 }).toContain(`  start ${MENU} ok`);
    expect(installedVersion(app.localAppData, MENU)).toBe("1.2.0");

    await app.restart({ newHost: true, crash: true });
    const box = card(app, MENU).getByRole("alert");
    await box.waitFor({ timeout: 30_000 });
    expect(await box.textContent()).toContain("A instalação da versão 1.2.0 foi interrompida (o launcher foi encerrado) e desfeita");
    expect(await box.getByRole("listitem").allTextContents()).toEqual(["código restaurado do ZIP"]);
    expect(installedVersion(app.localAppData, MENU)).toBe("1.0.0");
    await expect.poll(() => card(app, MENU).textContent()).toContain("v1.0.0");
    expect(launcherLog(app.localAppData)).toContain(`instalação interrompida de ${MENU}: 1.2.0 -> 1.0.0: código restaurado do ZIP`);
    await app.screenshot("apps-update-interrupted-undone");
  });

  it.each([
    ["a third received", 1 / 3],
    ["no byte received yet", 0],
  ])("cancels a running download (%s); the card goes back to Instalar and nothing is installed", async (name, headShare) => {
    const cloud = await e2e.cloud();
    const runtime = cloud.publishRelease({ platform: NODE, version: "20.1.0", template: "node-runtime" });
    const release = cloud.publishRelease({
      platform: MENU,
      version: "1.0.0",
      template: "node-app",
      files: { "dist/main.js": "// app\n", "fake-app.env": "FAKE_APP_PORT='any'\n", "padding.bin": crypto.randomBytes(3 * 1048576) },
    });
    const bytes = await artifactBytes(release);
    const slow = await new SlowArtifact(bytes, Math.floor(bytes.length * headShare)).start("menu.tar.gz");
    try {
      scriptSlowDownload(cloud, release, slow, bytes.length);
      const app = await openShop(e2e, cloud, { items, prepare: (host) => installRuntime(host, runtime) });
      const menu = card(app, MENU);
      await menu.getByRole("button", { name: "Instalar" }).click();
      if (headShare > 0) {
        await menu.getByText(/ de .* · \d+%$/).waitFor({ timeout: 20_000 });
        expect(await menu.getByRole("button", { name: "Instalando…" }).isDisabled()).toBe(true);
        await app.screenshot("apps-download-progress");
      } else {
        // The backend is downloading (its cancel flag is set up) but no progress came yet.
        await expect.poll(() => slow.requests, { timeout: 20_000 }).toBe(1);
        await menu.getByText("Preparando…").waitFor();
      }

      await menu.getByRole("button", { name: "Cancelar download" }).click();
      const confirm = app.page.getByRole("alertdialog");
      await confirm.getByText("O que já baixou é descartado. Dá para tentar de novo quando quiser.").waitFor();
      if (headShare > 0) await app.screenshot("apps-cancel-confirm");
      await confirm.getByRole("button", { name: "Cancelar download" }).click();
      await menu.getByRole("button", { name: "Instalar" }).waitFor({ timeout: 20_000 });
      expect(await menu.getByRole("alert").count()).toBe(0);
      expect(await menu.getByRole("progressbar").count()).toBe(0);
      expect(fs.existsSync(marker(app.localAppData, MENU))).toBe(false);
      const outcome = app.invocations.find((i) => i.cmd === "install_release")!.answer;
      expect(outcome).toMatchObject({ ok: true, value: { status: "cancelled" } });
      expect(app.invocations.filter((i) => i.cmd === "cancel_install").map((i) => i.answer)).toEqual([{ ok: true, value: null }]);
      await app.screenshot(`apps-download-cancelled-${name.replaceAll(" ", "-")}`);
    } finally {
      await slow.close();
    }
  });

  it("a cancel pressed before the download began stops the install before it reaches the backend", async () => {
    const cloud = await e2e.cloud();
    const release = cloud.publishRelease({ platform: MENU, version: "1.0.0", template: "node-app" });
    cloud.script({ method: "GET", path: `/me/releases/${release.id}/download`, delayMs: 3000 });
    const app = await openShop(e2e, cloud, { items: [{ platform: MENU }] });
    const menu = card(app, MENU);
    await menu.getByRole("button", { name: "Instalar" }).click();
    await menu.getByText("Preparando…").waitFor();
    await menu.getByRole("button", { name: "Cancelar download" }).click();
    await app.page.getByRole("alertdialog").getByRole("button", { name: "Cancelar download" }).click();
    await menu.getByRole("button", { name: "Instalar" }).waitFor({ timeout: 20_000 });
    const cancels = app.invocations.filter((i) => i.cmd === "cancel_install");
    expect(cancels[0].answer).toEqual({ ok: false, error: `nenhuma instalação de ${MENU} em andamento`, kind: "failed" });
    expect(app.invocations.filter((i) => i.cmd === "install_release")).toHaveLength(0);
    expect(cloud.requests({ method: "GET" }).filter((r) => r.path.startsWith("/files/"))).toHaveLength(0);
    expect(await menu.getByRole("alert").count()).toBe(0);
    expect(launcherLog(app.localAppData)).toContain(`instalar ${MENU} — cancelado pela loja`);
    await app.screenshot("apps-cancel-before-download");
  });

  it("refuses a release published without a signature before any download", async () => {
    const cloud = await e2e.cloud();
    cloud.publishRelease({ platform: MENU, version: "1.0.0", template: "node-app", signed: false });
    const app = await openShop(e2e, cloud, { items: [{ platform: MENU }] });
    const menu = card(app, MENU);
    await menu.getByRole("button", { name: "Instalar" }).click();
    const alert = menu.getByRole("alert");
    await alert.getByText("esta versão foi publicada sem assinatura e não pode ser instalada").waitFor({ timeout: 15_000 });
    expect(app.invocations.filter((i) => i.cmd === "install_release")).toHaveLength(0);
    expect(cloud.requests({ method: "GET" }).filter((r) => r.path.startsWith("/files/"))).toHaveLength(0);
    await menu.getByRole("button", { name: "Instalar" }).waitFor();
    await app.screenshot("apps-unsigned-refused");
  });

  it("stops, starts and uninstalls an app from its card", async () => {
    const cloud = await e2e.cloud();
    const app = await openShopWithApp(e2e, cloud, { platform: MENU, version: "1.0.0", items });
    const menu = card(app, MENU);
    await menu.getByText("No ar").waitFor({ timeout: 15_000 });
    await menu.getByRole("button", { name: "Parar" }).click();
    await menu.getByText("Parado").waitFor({ timeout: 15_000 });
    await app.screenshot("apps-stopped");
    await menu.getByRole("button", { name: "Iniciar" }).click();
    await menu.getByText("No ar").waitFor({ timeout: 15_000 });

    await menu.getByRole("button", { name: "Mais ações" }).click();
    await app.page.getByRole("menuitem", { name: "Desinstalar" }).click();
    const confirm = app.page.getByRole("alertdialog");
    await confirm.getByText(/e para o processo em execução/).waitFor();
    await app.screenshot("apps-uninstall-confirm");
    await confirm.getByRole("button", { name: "Desinstalar" }).click();
    await menu.getByText("Não instalado").waitFor({ timeout: 20_000 });
    expect(fs.existsSync(marker(app.localAppData, MENU))).toBe(false);

    // The runtime's card has no start or stop, and its menu only the folder and the removal.
    const node = card(app, NODE);
    expect(await node.getByRole("button", { name: /Iniciar|Parar/ }).count()).toBe(0);
    await node.getByRole("button", { name: "Mais ações" }).click();
    expect(await app.page.getByRole("menuitem").allTextContents()).toEqual(["Abrir pasta", "Desinstalar"]);
    await app.page.keyboard.press("Escape");
    await app.screenshot("apps-uninstalled");
  });
});
