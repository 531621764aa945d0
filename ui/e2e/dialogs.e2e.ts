// The app dialogs against the real command host: settings written into the
// app's real .env, the console showing the app's own log, and the first
// administrator created on a store-server stand-in.
import fs from "node:fs";
import path from "node:path";
import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appDir, card, dataRoot, launcherLog, openShop, openShopWithApp, standInStoreServer } from "./appsSetup";
import { e2eSuite } from "./harness/fixtures";

const e2e = e2eSuite();
const FRONTMAN = "vexlo-frontman";
// The window's smallest size (the shell's window configuration).
const SMALLEST_WINDOW = { width: 640, height: 480 };

// What in the dialog scrolls sideways, or would in the launcher's own engine:
// WebKit adds a scroll container's end padding after its children's boxes, so
// a box reaching into that padding (a negative margin) makes it scroll by that
// much. So every box must stay within the content box of the nearest container
// that scrolls, and no container may be wider inside than it is.
// Measured once the dialog's opening transition (a scale) is over.
async function sidewaysOverflow(dialog: Locator): Promise<string[]> {
  await expect
    .poll(() => dialog.evaluate((el) => el.getAnimations({ subtree: true }).filter((a) => a instanceof CSSTransition).length))
    .toBe(0);
  return dialog.evaluate((root) => {
    const scrolls = (el: Element) => ["auto", "scroll"].includes(getComputedStyle(el).overflowX);
    const clips = (el: Element) => scrolls(el) || getComputedStyle(el).overflowX === "hidden";
    const name = (el: Element) => `<${el.tagName.toLowerCase()} class="${el.getAttribute("class") ?? ""}">`;
    const found: string[] = [];
    for (const box of [root, ...root.querySelectorAll("*")].filter(scrolls)) {
      if (box.scrollWidth > box.clientWidth) found.push(`${name(box)} scrolls: ${box.scrollWidth} > ${box.clientWidth}`);
      const style = getComputedStyle(box);
      const rect = box.getBoundingClientRect();
      const left = rect.left + box.clientLeft + parseFloat(style.paddingLeft);
      const right = rect.left + box.clientLeft + box.clientWidth - parseFloat(style.paddingRight);
      for (const inner of box.querySelectorAll("*")) {
        let owner = inner.parentElement;
        while (owner && owner !== box && !clips(owner)) owner = owner.parentElement;
        const r = inner.getBoundingClientRect();
        if (owner !== box || getComputedStyle(inner).position === "fixed" || r.width === 0) continue;
        if (r.left < left - 0.5 || r.right > right + 0.5)
          found.push(`${name(inner)} ${r.left}..${r.right} outside ${left}..${right} of ${name(box)}`);
      }
    }
    return found;
  });
}

async function frontmanShop() {
  const cloud = await e2e.cloud();
  const app = await openShopWithApp(e2e, cloud, {
    platform: FRONTMAN,
    version: "2.0.0",
    items: [{ platform: FRONTMAN }, { platform: "vexlo-node" }],
  });
  await card(app, FRONTMAN).getByText("No ar").waitFor({ timeout: 15_000 });
  return app;
}

describe("app dialogs", () => {
  it("edits the settings and saves them into the app's .env", async () => {
    const app = await frontmanShop();
    await card(app, FRONTMAN).getByRole("button", { name: "Mais ações" }).click();
    await app.page.getByRole("menuitem", { name: "Configurar" }).click();
    const dialog = app.page.getByRole("dialog");
    const port = dialog.getByRole("textbox", { name: "Porta" });
    await port.waitFor();
    await port.fill("");
    await port.pressSequentially("-39,9x9");
    expect(await port.inputValue()).toBe("3999");
    await dialog.getByText("Reinicie o app para valer.").waitFor();
    await app.screenshot("dialogs-settings-edited");
    await dialog.getByRole("button", { name: "Salvar" }).click();
    await dialog.waitFor({ state: "detached" });
    const env = fs.readFileSync(path.join(appDir(app.localAppData, FRONTMAN), ".env"), "utf8");
    expect(env).toMatch(/^PORT=3999$/m);

    // Opening again shows what is stored.
    await card(app, FRONTMAN).getByRole("button", { name: "Mais ações" }).click();
    await app.page.getByRole("menuitem", { name: "Configurar" }).click();
    expect(await app.page.getByRole("dialog").getByRole("textbox", { name: "Porta" }).inputValue()).toBe("3999");
  });

  it("shows the app's own log in the console and keeps reading it while open", async () => {
    const app = await frontmanShop();
    await card(app, FRONTMAN).getByRole("button", { name: "Mais ações" }).click();
    await app.page.getByRole("menuitem", { name: "Console" }).click();
    const dialog = app.page.getByRole("dialog");
    await dialog.getByText("Console · Plataforma").waitFor();
    await dialog.getByText(/fake_app start pid=/).waitFor({ timeout: 10_000 });
    const reads = () => app.invocations.filter((i) => i.cmd === "read_app_log").length;
    const before = reads();
    await expect.poll(reads, { timeout: 10_000 }).toBeGreaterThan(before);
    // A line in an older code page (a native program writing "Café" in
    // Latin-1) shows its stray byte as U+FFFD; the rest of the log stays.
    fs.appendFileSync(path.join(dataRoot(app.localAppData), "logs", `${FRONTMAN}.log`), Buffer.from("Caf\xe9 pronto\n", "latin1"));
    await dialog.getByText("Caf\uFFFD pronto").waitFor({ timeout: 10_000 });
    await dialog.getByText(/fake_app start pid=/).waitFor();
    await app.screenshot("dialogs-console");
    await dialog.getByRole("button", { name: "Fechar" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  it("creates the first administrator and keeps the credential until it was noted", async () => {
    const cloud = await e2e.cloud();
    let standIn: Awaited<ReturnType<typeof standInStoreServer>> | undefined;
    try {
      const app = await openShop(e2e, cloud, {
        items: [{ platform: "vexlo-edge" }],
        prepare: async (_host, dataDir) => {
          standIn = await standInStoreServer(dataDir);
        },
      });
      const edge = card(app, "vexlo-edge");
      await edge.getByText("No ar").waitFor({ timeout: 15_000 });
      await edge.getByRole("button", { name: "Mais ações" }).click();
      await app.page.getByRole("menuitem", { name: "Configurar" }).click();
      const dialog = app.page.getByRole("dialog", { name: /Configurar/ });
      await dialog.getByText("Administrador inicial").waitFor();
      const create = dialog.getByRole("button", { name: "Criar administrador" });
      await create.waitFor();
      await expect.poll(() => create.isEnabled()).toBe(true);
      await create.click();
      await dialog.getByText("Aceite os termos para continuar.").waitFor();
      await app.screenshot("dialogs-admin-terms");
      await dialog.getByRole("checkbox").check();
      await create.click();

      const credential = app.page.getByRole("dialog", { name: "Anote agora: não será exibido de novo" });
      await credential.waitFor();
      await credential.getByText("482913").waitFor();
      await app.screenshot("dialogs-admin-credential");
      await app.page.keyboard.press("Escape");
      await app.page.mouse.click(5, 5);
      await credential.getByText("482913").waitFor();
      expect(await credential.getByRole("button", { name: "Fechar" }).isDisabled()).toBe(true);
      await credential.getByRole("checkbox", { name: "Anotei a credencial" }).check();
      await credential.getByRole("button", { name: "Fechar" }).click();
      await dialog.getByText(/^Esta instalação já tem usuário\./).waitFor({ timeout: 10_000 });
      await app.screenshot("dialogs-admin-done");
      // The PIN went nowhere but the screen.
      const log = launcherLog(app.localAppData);
      expect(log).toContain("create_admin: administrador 'admin' criado");
      expect(log).not.toContain("482913");
    } finally {
      standIn?.child.kill("SIGKILL");
    }
  });

  it("a port outside 1 to 65535 is refused on the page and by the launcher; nothing scrolls sideways in the smallest window", async () => {
    const cloud = await e2e.cloud();
    let standIn: Awaited<ReturnType<typeof standInStoreServer>> | undefined;
    try {
      const app = await openShop(e2e, cloud, {
        items: [{ platform: "vexlo-edge" }],
        viewport: SMALLEST_WINDOW,
        prepare: async (_host, dataDir) => {
          standIn = await standInStoreServer(dataDir);
        },
      });
      const edge = card(app, "vexlo-edge");
      await edge.getByText("No ar").waitFor({ timeout: 15_000 });
      await edge.getByRole("button", { name: "Mais ações" }).click();
      await app.page.getByRole("menuitem", { name: "Configurar" }).click();
      const dialog = app.page.getByRole("dialog", { name: /Configurar/ });
      const port = dialog.getByRole("textbox", { name: "Porta" });
      await port.waitFor();
      await dialog.getByRole("button", { name: "Criar administrador" }).waitFor();
      expect(await sidewaysOverflow(dialog)).toEqual([]);

      await port.fill("125125");
      await dialog.getByText("Porta inválida: use um número de 1 a 65535.").waitFor();
      expect(await port.getAttribute("aria-invalid")).toBe("true");
      expect(await dialog.getByRole("button", { name: "Salvar" }).isDisabled()).toBe(true);
      // The terms' message too, so the dialog holds all it can show.
      await dialog.getByRole("button", { name: "Criar administrador" }).click();
      await dialog.getByText("Aceite os termos para continuar.").waitFor();
      expect(await sidewaysOverflow(dialog)).toEqual([]);
      await app.screenshot("dialogs-settings-port-refused");

      // The launcher refuses it whoever asks, and the .env keeps its port.
      const env = path.join(appDir(app.localAppData, "vexlo-edge"), ".env");
      const before = fs.readFileSync(env, "utf8");
      await expect(
        app.host.invoke("save_app_settings", { platform: "vexlo-edge", values: { PORT: "125125", NODE_ENV: "production" } }),
      ).rejects.toThrow("porta inválida para PORT: 125125 (use um número de 1 a 65535)");
      expect(fs.readFileSync(env, "utf8")).toBe(before);

      await port.fill("65535");
      await dialog.getByRole("button", { name: "Salvar" }).click();
      await dialog.waitFor({ state: "detached" });
      expect(fs.readFileSync(env, "utf8")).toMatch(/^PORT=65535$/m);
    } finally {
      standIn?.child.kill("SIGKILL");
    }
  });
});
