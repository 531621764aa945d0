// Android apps from the branch's "Aparelhos Android" group: the APK saved into
// a folder the user picks, and a USB install to a phone that adb lists, here a
// scripted adb on the command host's PATH.
import crypto from "node:crypto";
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

function tempDir(prefix: string): string {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.push(dir);
  return dir;
}

// A phone bridge stand-in: lists devices.txt, logs every call, installs with "Success"
// and keeps a copy of the file it was handed as installed.apk.
function fakeAdb(): { bin: string; setDevices(lines: string[]): void; calls(): string[] } {
  const bin = tempDir("vexlo-e2e-adb-");
  fs.writeFileSync(
    path.join(bin, "adb"),
    `#!/bin/sh
d=$(dirname "$0")
printf '%s|' "$@" >> "$d/calls.log"; echo >> "$d/calls.log"
case "$1" in
  devices) cat "$d/devices.txt" 2>/dev/null ;;
  -s) cp "$5" "$d/installed.apk"; echo "Performing Streamed Install"; echo "Success" ;;
esac
exit 0
`,
    { mode: 0o755 },
  );
  return {
    bin,
    setDevices: (lines) => fs.writeFileSync(path.join(bin, "devices.txt"), `List of devices attached\n${lines.join("\n")}\n`),
    calls: () =>
      fs.existsSync(path.join(bin, "calls.log")) ? fs.readFileSync(path.join(bin, "calls.log"), "utf8").trim().split("\n") : [],
  };
}

async function signedInWithKitchen(env: Record<string, string>) {
  const cloud = await e2e.cloud();
  printCloudLogOnFailure(cloud);
  const release = cloud.publishRelease({ platform: "vexlo-kitchen", version: "2.3.1", template: "apk" });
  const user = cloud.addUser({ email: "ana@loja.test" });
  cloud.addBranch({
    name: "Loja Centro",
    users: [user.id],
    items: [{ platform: "vexlo-kitchen", displayName: "Vexlo Cozinha", delivery: "download" }],
  });
  const tokens = cloud.issueTokens(user.id);
  const app = await e2e.launch({
    env,
    prepare: async (host) => {
      await host.invoke("session_save", { session: tokens });
    },
  });
  const card = app.page.locator('[data-platform="vexlo-kitchen"]');
  await card.waitFor({ timeout: 20_000 });
  return { cloud, app, card, release };
}

function sha256(file: string): string {
  return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

describe("Android apps", () => {
  it("saves the APK into the folder the user picks", async () => {
    const home = tempDir("vexlo-e2e-home-");
    const { app, card, release } = await signedInWithKitchen({ HOME: home });
    const folder = tempDir("vexlo-e2e-pendrive-");
    app.shell.dialogAnswer = folder;
    await card.getByRole("button", { name: /Baixar APK/ }).click();
    const saved = path.join(folder, "vexlo-kitchen-2.3.1.apk");
    await card.getByText(saved).waitFor({ timeout: 20_000 });
    expect(sha256(saved)).toBe(release.artifacts[0].sha256);
    const picker = app.shell.dialogs[0] as Record<string, unknown>;
    expect(picker).toMatchObject({ directory: true, title: "Onde salvar o Vexlo Cozinha" });
    await app.screenshot("android-apk-saved");

    await card.getByRole("button", { name: "Mostrar na pasta" }).click();
    await expect.poll(() => app.shell.revealed).toEqual([saved]);
  });

  it("installs over USB once the phone authorises the computer", async () => {
    const home = tempDir("vexlo-e2e-home-");
    const adb = fakeAdb();
    adb.setDevices(["R58M123 unauthorized usb:1-1 transport_id:3"]);
    const { app, card, release } = await signedInWithKitchen({ HOME: home, PATH: `${adb.bin}:${process.env.PATH}` });

    await card.getByRole("button", { name: "Instalar no aparelho" }).click();
    const dialog = app.page.getByRole("dialog", { name: "Instalar Vexlo Cozinha pelo cabo USB" });
    await dialog.getByText("Desbloqueie o aparelho e toque em Permitir").waitFor({ timeout: 20_000 });
    expect(await dialog.getByRole("button", { name: "Instalar", exact: true }).isDisabled()).toBe(true);
    await dialog.getByText(path.join(adb.bin, "adb")).waitFor();
    await app.screenshot("android-usb-unauthorized");

    adb.setDevices(["R58M123 device usb:1-1 product:a51 model:Galaxy_A51 device:a51 transport_id:3"]);
    await dialog.getByText("Galaxy A51").waitFor({ timeout: 10_000 });
    await dialog.getByRole("button", { name: "Instalar", exact: true }).click();
    await dialog.getByText("Instalado").waitFor({ timeout: 30_000 });
    await app.screenshot("android-usb-installed");

    // Without an earlier download it went to the default folder, without asking.
    const folder = app.invocations.find((i) => i.cmd === "download_folder")?.answer;
    expect(folder).toMatchObject({ ok: true });
    const apk = path.join((folder as { value: string }).value, "vexlo-kitchen-2.3.1.apk");
    expect(apk.startsWith(home)).toBe(true);
    expect(fs.existsSync(apk)).toBe(true);
    // adb is handed a private copy of the bytes the download proved, not the saved file.
    const install = adb.calls().find((c) => c.startsWith("-s|R58M123|install|-r|"));
    expect(install).toBeDefined();
    const handed = install!.split("|")[4];
    expect(handed).not.toBe(apk);
    expect(path.basename(handed)).toBe("vexlo-kitchen-2.3.1.apk");
    expect(sha256(path.join(adb.bin, "installed.apk"))).toBe(release.artifacts[0].sha256);
    expect(fs.existsSync(handed)).toBe(false);
    expect(app.shell.dialogs).toEqual([]);
  });
});
