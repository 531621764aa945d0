import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AdbStatus } from "../../lib/commands";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import { kitchenItem } from "./testItems";
import type { SavedApk } from "./apkFlows";
import { UsbInstallDialog } from "./UsbInstallDialog";

const item = kitchenItem;

const saved: SavedApk = {
  path: "/home/loja/Downloads/vexlo-kitchen-2.3.1.apk",
  fileName: "vexlo-kitchen-2.3.1.apk",
  signed: true,
  releaseId: "rel-231",
  version: "2.3.1",
};

const ready = (serial: string, model: string | null = null) => ({ serial, state: "device", model });

let bridge: FakeBridge;
let status: AdbStatus | Error;
let installs: { serial: string; path: string }[];
let finishInstall: (() => void) | null;

beforeEach(() => {
  status = { adbPath: "/opt/vexlo/adb", bundled: true, devices: [] };
  installs = [];
  finishInstall = null;
  bridge = installFakeBridge({
    adb_devices: () => {
      if (status instanceof Error) throw status.message;
      return status;
    },
    adb_restart: () => null,
    adb_install: (args) => {
      installs.push(args as { serial: string; path: string });
      return new Promise<null>((res) => (finishInstall = () => res(null)));
    },
    log_line: () => null,
  });
});

afterEach(() => removeFakeBridge());

async function openDialog(file: SavedApk | null = saved) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <UsbInstallDialog item={item} saved={file} />
    </QueryClientProvider>,
  );
  await userEvent.click(screen.getByRole("button", { name: "Instalar no aparelho" }));
  return screen.findByRole("dialog", { name: "Instalar Vexlo Cozinha pelo cabo USB" });
}

describe("USB dialog device area", () => {
  const cases: {
    name: string;
    status: AdbStatus | Error;
    shows: string[];
    helpOpen: boolean | null;
    restartEnabled: boolean;
  }[] = [
    {
      name: "no adb anywhere",
      status: { adbPath: null, bundled: false, devices: [] },
      shows: ["O ADB embutido no launcher não foi encontrado. Reinstale o launcher para recuperá-lo."],
      helpOpen: null,
      restartEnabled: false,
    },
    {
      name: "adb without devices",
      status: { adbPath: "/opt/vexlo/adb", bundled: true, devices: [] },
      shows: ["Aguardando um aparelho…", "Nada apareceu? Veja o passo a passo abaixo.", "ADB embutido · platform-tools r37.0.1"],
      helpOpen: true,
      restartEnabled: true,
    },
    {
      name: "an unauthorised device",
      status: { adbPath: "/usr/bin/adb", bundled: false, devices: [{ serial: "R58", state: "unauthorized", model: null }] },
      shows: ["Aparelho Android", "R58", "Desbloqueie o aparelho e toque em Permitir", "/usr/bin/adb"],
      helpOpen: true,
      restartEnabled: true,
    },
    {
      name: "a state missing from the table shows its word",
      status: { adbPath: "/usr/bin/adb", bundled: false, devices: [{ serial: "R58", state: "authorizing", model: "Moto G" }] },
      shows: ["Moto G", "authorizing"],
      helpOpen: true,
      restartEnabled: true,
    },
    {
      name: "a ready device",
      status: { adbPath: "/usr/bin/adb", bundled: false, devices: [ready("R58", "Galaxy A51")] },
      shows: ["Galaxy A51", "R58"],
      helpOpen: false,
      restartEnabled: true,
    },
    {
      name: "the device list fails",
      status: new Error("adb devices: tempo esgotado"),
      shows: ["adb devices: tempo esgotado"],
      helpOpen: null,
      restartEnabled: false,
    },
  ];

  it.each(cases)("$name", async (c) => {
    status = c.status;
    const dialog = await openDialog();
    for (const text of c.shows) expect((await within(dialog).findAllByText(text, { exact: false })).length).toBeGreaterThan(0);
    const summary = within(dialog).queryByRole("button", { name: "O aparelho não aparece?" });
    if (c.helpOpen === null) expect(summary).toBeNull();
    else expect(summary).toHaveAttribute("aria-expanded", String(c.helpOpen));
    if (c.helpOpen) expect(within(dialog).getByText("Use um cabo de dados")).toBeInTheDocument();
    const restart = within(dialog).getByRole("button", { name: /Reiniciar ADB/ });
    expect(restart.hasAttribute("disabled")).toBe(!c.restartEnabled);
  });

  it("an unauthorised device links its help and cannot be chosen", async () => {
    status = { adbPath: "/usr/bin/adb", bundled: false, devices: [{ serial: "R58", state: "unauthorized", model: null }] };
    const dialog = await openDialog();
    const link = await within(dialog).findByRole("link", { name: "ajuda" });
    expect(link.getAttribute("href")).toMatch(/instalar-pelo-cabo-usb#o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado$/);
    expect(within(dialog).getByRole("button", { name: "Instalar" })).toBeDisabled();
  });
});

describe("USB install", () => {
  it("installs the saved file, marks the device, and a second install moves the mark", async () => {
    status = { adbPath: "/usr/bin/adb", bundled: false, devices: [ready("AAA", "Galaxy"), ready("BBB", "Moto")] };
    const dialog = await openDialog();
    const [first, second] = await within(dialog).findAllByRole("button", { name: "Instalar" });
    await userEvent.click(first);
    await waitFor(() => expect(installs).toEqual([{ serial: "AAA", path: saved.path }]));
    expect(within(dialog).getByRole("button", { name: "Instalando…" })).toBeDisabled();
    expect(second).toBeDisabled();
    await act(async () => finishInstall!());
    expect(await within(dialog).findByText("Instalado")).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: "Instalar" }));
    await waitFor(() => expect(installs).toHaveLength(2));
    expect(within(dialog).queryByText("Instalado")).toBeNull();
    expect(bridge.callsOf("log_line")[0]).toEqual({ line: `adb vexlo-kitchen → AAA: ${saved.path}` });
  });

  it("shows adb's refusal with the way to solve it", async () => {
    status = { adbPath: "/usr/bin/adb", bundled: false, devices: [ready("AAA")] };
    bridge.answer("adb_install", () => {
      throw "o arquivo /tmp/x.apk não existe mais";
    });
    const dialog = await openDialog();
    await userEvent.click(await within(dialog).findByRole("button", { name: "Instalar" }));
    const alert = await within(dialog).findByText("o arquivo /tmp/x.apk não existe mais", { exact: false });
    expect(within(alert.closest("[role=alert]") as HTMLElement).getByRole("link", { name: "Ver soluções" })).toHaveAttribute(
      "href",
      expect.stringMatching(/#erros-na-instalacao$/),
    );
  });

  it("refuses a file saved from a release published without a signature", async () => {
    status = { adbPath: "/usr/bin/adb", bundled: false, devices: [ready("AAA")] };
    const dialog = await openDialog({ ...saved, signed: false });
    await userEvent.click(await within(dialog).findByRole("button", { name: "Instalar" }));
    expect(
      await within(dialog).findByText("esta versão foi publicada sem assinatura e não pode ser instalada", { exact: false }),
    ).toBeInTheDocument();
    expect(installs).toEqual([]);
  });
});

describe("USB dialog help and restart", () => {
  it("the help list collapses once a device is ready", async () => {
    const dialog = await openDialog();
    const summary = await within(dialog).findByRole("button", { name: "O aparelho não aparece?" });
    expect(summary).toHaveAttribute("aria-expanded", "true");
    status = { adbPath: "/opt/vexlo/adb", bundled: true, devices: [ready("AAA")] };
    await waitFor(() => expect(summary).toHaveAttribute("aria-expanded", "false"), { timeout: 5000 });
  });

  it("restarting adb asks for the devices again", async () => {
    const dialog = await openDialog();
    await within(dialog).findByText("Aguardando um aparelho…");
    const before = bridge.callsOf("adb_devices").length;
    await userEvent.click(within(dialog).getByRole("button", { name: /Reiniciar ADB/ }));
    await waitFor(() => expect(bridge.callsOf("adb_restart")).toHaveLength(1));
    await waitFor(() => expect(bridge.callsOf("adb_devices").length).toBeGreaterThan(before));
  });
});
