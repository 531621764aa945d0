// The launcher's own update. When the cloud refuses this version: the
// required-update screen finds the published update, the real command host
// downloads and verifies it and replaces a copy of a program, then the page
// asks for the restart. From the header: no app install starts while it runs,
// and a failure says why where the update was started.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import crypto from "node:crypto";
import { afterEach, describe, expect, it } from "vitest";
import {
  appDir,
  artifactBytes,
  artifactOf,
  appSteps,
  bytesAt,
  card,
  dataRoot,
  installRuntime,
  launcherLog,
  openShop,
  openShopWithApp,
  scriptSlowDownload,
  SlowArtifact,
  type Published,
} from "./appsSetup";
import { e2eSuite } from "./harness/fixtures";
import { waitForUpdateRequiredScreen } from "./harness/screens";

const e2e = e2eSuite();

const OLD_PROGRAM = "#!/bin/sh\necho 'vexlo-launcher 1.5.3'\n";
let folders: string[] = [];
afterEach(() => {
  for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
  folders = [];
});

// A program file standing for the launcher, in a folder of its own.
function programCopy(): string {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-e2e-exe-"));
  folders.push(dir);
  const exe = path.join(dir, "vexlo-launcher");
  fs.writeFileSync(exe, OLD_PROGRAM, { mode: 0o755 });
  return exe;
}

// Signed in on a shop with the Node runtime installed and "vexlo-menu" to
// install, whose artifact sends a third of its bytes at once and the rest only
// once slow.release() is called; a launcher update is published and the
// restart is held until releaseRestart() so the screen can be seen while the
// update runs. The caller closes slow.
async function shopWithSlowInstall() {
  const cloud = await e2e.cloud();
  const runtime = cloud.publishRelease({ platform: "vexlo-node", version: "20.1.0", template: "node-runtime" });
  const release = cloud.publishRelease({
    platform: "vexlo-menu",
    version: "1.0.0",
    template: "node-app",
    files: { "dist/main.js": "// app\n", "fake-app.env": "FAKE_APP_PORT='any'\n", "padding.bin": crypto.randomBytes(1048576) },
  });
  cloud.publishLauncherUpdate({ version: "1.6.0", notes: "Correções na instalação" });
  const bytes = await artifactBytes(release);
  const slow = await new SlowArtifact(bytes, Math.floor(bytes.length / 3)).start("menu.tar.gz");
  try {
    scriptSlowDownload(cloud, release, slow, bytes.length);
    const exe = programCopy();
    const app = await openShop(e2e, cloud, {
      items: [{ platform: "vexlo-menu" }, { platform: "vexlo-node" }],
      env: { VEXLO_UPDATE_TARGET_EXE: exe },
      prepare: (host) => installRuntime(host, runtime),
    });
    let releaseRestart!: () => void;
    const restartReleased = new Promise<void>((resolve) => (releaseRestart = resolve));
    let restarts = 0;
    app.shell.handle("plugin:process|restart", async () => {
      restarts += 1;
      await restartReleased;
      return null;
    });
    return { cloud, app, exe, slow, releaseRestart, restarts: () => restarts };
  } catch (error) {
    await slow.close();
    throw error;
  }
}

// Signed in on the main screen, with the restart held until release() so the
// screen can be seen while the update runs; then the cloud starts refusing
// this version and the launcher starts again.
async function refusedAfterStart(update: { notes?: string | null; badSignature?: boolean }) {
  const cloud = await e2e.cloud();
  const user = cloud.addUser({ email: "ana@loja.test", name: "Ana Souza" });
  cloud.addBranch({ name: "Loja Centro", users: [user.id] });
  cloud.publishLauncherUpdate({ version: "1.6.0", notes: update.notes, badSignature: update.badSignature });
  const exe = programCopy();
  const app = await e2e.launch({ session: cloud.issueTokens(user.id), env: { VEXLO_UPDATE_TARGET_EXE: exe } });
  // Signed in: the stored session was accepted.
  await expect
    .poll(() => cloud.requests({ method: "GET", path: "/auth/me" }).map((r) => r.status), { timeout: 30_000 })
    .toContain(200);
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let restarts = 0;
  app.shell.handle("plugin:process|restart", async () => {
    restarts += 1;
    await released;
    return null;
  });
  cloud.setMinimumLauncherVersion("1.6.0");
  await app.page.reload();
  await waitForUpdateRequiredScreen(app);
  return { cloud, app, exe, release, restarts: () => restarts };
}

describe("required launcher update", () => {
  it("updates on its own: download, stop the apps, install, restart", async () => {
    const { app, exe, release, restarts } = await refusedAfterStart({ notes: "Correções na instalação\nMais rápido" });
    await app.page.getByText("Parando os apps, baixando e instalando…").waitFor();
    await app.page.getByText("A atualização para a 1.6.0 começa sozinha.", { exact: false }).waitFor();
    await expect.poll(restarts, { timeout: 30_000 }).toBe(1);
    await app.screenshot("launcher-update-installing");
    release();

    const calls = app.invocations
      .map((i) => i.cmd)
      .filter((c) => c.startsWith("plugin:updater|") || c === "stop_all_apps" || c === "plugin:process|restart");
    expect(calls[0]).toBe("plugin:updater|check");
    expect(calls.slice(calls.indexOf("plugin:updater|download"))).toEqual([
      "plugin:updater|download",
      "stop_all_apps",
      "plugin:updater|install",
      "plugin:process|restart",
    ]);
    // The program file was replaced by the signed one, which now answers with its version.
    expect(execFileSync(exe, { encoding: "utf8" })).toBe("vexlo-launcher 1.6.0\n");
    expect(fs.readdirSync(path.dirname(exe))).toEqual(["vexlo-launcher"]);
    const lines = app.invocations.filter((i) => i.cmd === "log_line").map((i) => (i.args as { line: string }).line);
    expect(lines).toEqual(
      expect.arrayContaining([
        "launcher-update: versão 1.6.0 disponível",
        "launcher-update: 1.6.0 baixada",
        "launcher-update: parados para atualizar — nada rodando",
      ]),
    );
  });

  it("an update whose signature does not verify installs nothing and says where to get the new version", async () => {
    const { app, exe, restarts } = await refusedAfterStart({ notes: null, badSignature: true });
    await app.page.getByRole("alert").waitFor();
    expect(await app.page.getByRole("alert").textContent()).toBe(
      "Não foi possível atualizar automaticamente. Baixe a versão nova em 127.0.0.1/downloads.",
    );
    await app.screenshot("launcher-update-failed");
    expect(fs.readFileSync(exe, "utf8")).toBe(OLD_PROGRAM);
    expect(fs.readdirSync(path.dirname(exe))).toEqual(["vexlo-launcher"]);
    expect(restarts()).toBe(0);
    expect(app.invocations.map((i) => i.cmd)).not.toContain("stop_all_apps");
    expect(await app.page.getByText("O que mudou").count()).toBe(0);
  });

  it("a 426 while an app install is running waits, then updates when the install ends", async () => {
    const { cloud, app, exe, slow, releaseRestart, restarts } = await shopWithSlowInstall();
    try {
      // Whether the app install had its answer when the apps were stopped for the update.
      const installAnswered = () => app.invocations.find((i) => i.cmd === "install_release")?.answer !== undefined;
      const installDoneAtStop: boolean[] = [];
      app.shell.handle("stop_all_apps", (args) => {
        installDoneAtStop.push(installAnswered());
        return app.host.invoke("stop_all_apps", args);
      });

      const menu = card(app, "vexlo-menu");
      await menu.getByRole("button", { name: "Instalar" }).click();
      await menu.getByText(/ de .* · \d+%$/).waitFor({ timeout: 20_000 });
      expect(slow.requests).toBe(1);

      // The cloud starts refusing this version; the next cloud call gets the 426.
      cloud.setMinimumLauncherVersion("1.6.0");
      await app.page.getByRole("button", { name: "Procurar versões novas" }).click();
      await waitForUpdateRequiredScreen(app);
      await app.page.getByText("Esperando a instalação em andamento terminar…").waitFor();
      await app.page.getByText("A atualização para a 1.6.0 começa sozinha.", { exact: false }).waitFor({ timeout: 20_000 });
      expect(cloud.requests().some((r) => r.status === 426)).toBe(true);
      // Held for a moment: nothing of the update runs while the install does.
      await new Promise((r) => setTimeout(r, 1500));
      await app.screenshot("launcher-update-waiting-install");
      const updateCalls = () =>
        app.invocations
          .map((i) => i.cmd)
          .filter(
            (c) =>
              c === "plugin:updater|download" ||
              c === "plugin:updater|install" ||
              c === "stop_all_apps" ||
              c === "plugin:process|restart",
          );
      expect(updateCalls()).toEqual([]);
      expect(installAnswered()).toBe(false);
      await app.page.getByText("Esperando a instalação em andamento terminar…").waitFor();

      slow.release();
      await app.page.getByText("Parando os apps, baixando e instalando…").waitFor({ timeout: 30_000 });
      await expect.poll(restarts, { timeout: 60_000 }).toBe(1);
      await app.screenshot("launcher-update-after-install");
      releaseRestart();
      expect(app.invocations.find((i) => i.cmd === "install_release")!.answer).toMatchObject({
        ok: true,
        value: { status: "succeeded" },
      });
      expect(
        JSON.parse(fs.readFileSync(path.join(appDir(app.localAppData, "vexlo-menu"), ".vexlo-release.json"), "utf8")).version,
      ).toBe("1.0.0");
      expect(installDoneAtStop).toEqual([true]);
      expect(updateCalls()).toEqual(["plugin:updater|download", "stop_all_apps", "plugin:updater|install", "plugin:process|restart"]);
      // The program file was replaced by the signed one, which now answers with its version.
      expect(execFileSync(exe, { encoding: "utf8" })).toBe("vexlo-launcher 1.6.0\n");
      expect(fs.readdirSync(path.dirname(exe))).toEqual(["vexlo-launcher"]);
    } finally {
      await slow.close();
    }
  });

  it("while the required update waits, it shows the running install's progress and its cancel", async () => {
    const { cloud, app, slow, releaseRestart, restarts } = await shopWithSlowInstall();
    try {
      const menu = card(app, "vexlo-menu");
      await menu.getByRole("button", { name: "Instalar" }).click();
      await menu.getByText(/ de .* · \d+%$/).waitFor({ timeout: 20_000 });
      cloud.setMinimumLauncherVersion("1.6.0");
      await app.page.getByRole("button", { name: "Procurar versões novas" }).click();
      await waitForUpdateRequiredScreen(app);
      await app.page.getByText("Esperando a instalação em andamento terminar…").waitFor();

      // The install it waits for: its name, its progress line and its cancel.
      const running = app.page.getByRole("listitem", { name: "Instalação de Loja online" });
      await running.getByText(/ de .* · \d+%$/).waitFor({ timeout: 20_000 });
      await app.page.getByText("A atualização para a 1.6.0 começa sozinha.", { exact: false }).waitFor({ timeout: 20_000 });
      await app.screenshot("launcher-update-waiting-install-progress");
      await running.getByRole("button", { name: "Cancelar download" }).click();
      const confirm = app.page.getByRole("alertdialog");
      await confirm.getByRole("button", { name: "Cancelar download" }).click();

      // The install ends cancelled and the update goes on by itself.
      await app.page.getByText("Parando os apps, baixando e instalando…").waitFor({ timeout: 30_000 });
      await expect.poll(restarts, { timeout: 60_000 }).toBe(1);
      releaseRestart();
      expect(app.invocations.find((i) => i.cmd === "install_release")?.answer).toMatchObject({
        ok: true,
        value: { status: "cancelled" },
      });
      expect(fs.existsSync(path.join(appDir(app.localAppData, "vexlo-menu"), ".vexlo-release.json"))).toBe(false);
    } finally {
      await slow.close();
    }
  });
});

// The restart is held until release() so the page can be looked at once the
// program was replaced.
function holdRestart(app: { shell: { handle: (op: string, fn: () => Promise<null>) => void } }) {
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let restarts = 0;
  app.shell.handle("plugin:process|restart", async () => {
    restarts += 1;
    await released;
    return null;
  });
  return { release, restarts: () => restarts };
}

const LAUNCHER_UPDATING = "o launcher está se atualizando; instale depois que ele reabrir";
const MENU = "vexlo-menu";

describe("launcher update from the header", () => {
  it("while it runs no app install or update starts: the page holds them back saying why, the launcher refuses one", async () => {
    const cloud = await e2e.cloud();
    // The update's archive comes slowly: a third at once, the rest on release().
    const published = cloud.publishLauncherUpdate({ version: "1.6.0", notes: null });
    const bytes = await bytesAt(published.url);
    const slow = await new SlowArtifact(bytes, Math.floor(bytes.length / 3)).start("vexlo-launcher-1.6.0.tar.gz");
    try {
      cloud.script({
        method: "GET",
        path: "/public/launcher/update/*",
        status: 200,
        body: { version: "1.6.0", notes: null, pub_date: "2026-12-01T10:00:00Z", url: slow.url, signature: published.signature },
      });
      const exe = programCopy();
      let newer!: Published;
      const app = await openShopWithApp(e2e, cloud, {
        platform: MENU,
        version: "1.0.0",
        items: [{ platform: MENU }, { platform: "vexlo-node" }],
        env: { VEXLO_UPDATE_TARGET_EXE: exe },
        then: () => (newer = cloud.publishRelease({ platform: MENU, version: "1.1.0", template: "node-app" })),
      });
      const restart = holdRestart(app);
      const updateApp = card(app, MENU).getByRole("button", { name: "Atualizar" });
      await updateApp.waitFor({ timeout: 20_000 });
      expect(await updateApp.isEnabled()).toBe(true);

      await app.page.getByRole("button", { name: "Atualizar launcher" }).click();
      await app.page.getByRole("dialog").getByRole("button", { name: "Atualizar" }).click();
      await expect.poll(() => slow.requests, { timeout: 20_000 }).toBe(1);
      await app.page
        .getByRole("status")
        .filter({ hasText: "O launcher está se atualizando. Instalar e atualizar apps fica para depois que ele reabrir." })
        .waitFor();
      expect(await updateApp.isDisabled()).toBe(true);
      expect(await updateApp.getAttribute("title")).toBe(LAUNCHER_UPDATING);
      await app.screenshot("launcher-update-holds-installs");
      // Whoever asks, the launcher itself refuses an install while its update downloads.
      const request = {
        app: MENU,
        fromVersion: "1.0.0",
        toVersion: "1.1.0",
        steps: appSteps(MENU),
        releaseId: newer.id,
        ...artifactOf(newer),
      };
      await expect(app.host.invoke("install_release", { request })).rejects.toThrow(LAUNCHER_UPDATING);

      slow.release();
      await expect.poll(restart.restarts, { timeout: 60_000 }).toBe(1);
      expect(execFileSync(exe, { encoding: "utf8" })).toBe("vexlo-launcher 1.6.0\n");
      // The program is replaced, only the restart is left: still no install.
      await expect(app.host.invoke("install_release", { request })).rejects.toThrow(LAUNCHER_UPDATING);
      restart.release();

      expect(app.invocations.filter((i) => i.cmd === "install_release")).toEqual([]);
      const marker = JSON.parse(fs.readFileSync(path.join(appDir(app.localAppData, MENU), ".vexlo-release.json"), "utf8"));
      expect(marker.version).toBe("1.0.0");
      const downloads = path.join(dataRoot(app.localAppData), "downloads");
      // Nothing was fetched: only the installs' lock files (kept, held by whoever installs next) may be there.
      const fetched = fs.existsSync(downloads) ? fs.readdirSync(downloads).filter((n) => !/^\..+\.lock$/.test(n)) : [];
      expect(fetched).toEqual([]);
    } finally {
      await slow.close();
    }
  });

  it("a failed update says why where it was started, and the launcher log has its line", async () => {
    const cloud = await e2e.cloud();
    cloud.publishLauncherUpdate({ version: "1.6.0", notes: null, badSignature: true });
    const exe = programCopy();
    const app = await openShop(e2e, cloud, { items: [{ platform: MENU }], env: { VEXLO_UPDATE_TARGET_EXE: exe } });
    const button = app.page.getByRole("button", { name: "Atualizar launcher" });
    await button.click({ timeout: 20_000 });
    await app.page.getByRole("dialog").getByRole("button", { name: "Atualizar" }).click();
    const alert = app.page.getByRole("alert").filter({ hasText: "A atualização do launcher falhou" });
    await alert.waitFor({ timeout: 30_000 });

    const answer = app.invocations.find((i) => i.cmd === "plugin:updater|download")?.answer;
    expect(answer).toMatchObject({ ok: false });
    const text = (answer as { error: string }).error;
    expect(text).toMatch(/^a atualização não foi instalada: /);
    expect(await alert.innerText()).toContain(text);
    await expect.poll(() => launcherLog(app.localAppData)).toContain(`launcher-update FALHOU: ${text}`);
    await app.screenshot("launcher-update-header-failed");
    expect(fs.readFileSync(exe, "utf8")).toBe(OLD_PROGRAM);
    expect(fs.readdirSync(path.dirname(exe))).toEqual(["vexlo-launcher"]);
    expect(app.invocations.map((i) => i.cmd)).not.toContain("stop_all_apps");

    // Closed, it is gone; the update can be tried again.
    await alert.getByRole("button", { name: "Fechar" }).click();
    await alert.waitFor({ state: "detached" });
    expect(await button.isEnabled()).toBe(true);
  });
});
