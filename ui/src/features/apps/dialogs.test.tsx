import { QueryClientProvider, useMutation } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppSettingField } from "../../lib/commands";
import { createQueryClient } from "../../lib/queryClient";
import { appLogKey } from "../../lib/queryKeys";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import type { CatalogItem } from "../../catalog/platforms";
import { AppConsoleDialog } from "./AppConsoleDialog";
import { AppSettingsDialog } from "./AppSettingsDialog";
import { UninstallDialog } from "./UninstallDialog";

const edge: CatalogItem = {
  platform: "vexlo-edge",
  displayName: "Servidor da loja",
  delivery: "managed",
  latestVersion: "1.0.0",
  releaseId: "r",
  notes: null,
  installedVersion: "1.0.0",
  updateAvailable: false,
  running: { pid: 1, startedAt: "2026-12-17T05:00:00Z", url: "http://127.0.0.1:8080" },
  isRuntime: false,
};
const stopped = { ...edge, running: null };

const fields: AppSettingField[] = [
  { key: "PORT", label: "Porta", help: "Em que porta", default: "8080", kind: "number", value: "" },
  {
    key: "NODE_ENV",
    label: "Ambiente",
    help: "",
    default: "development",
    kind: "choice",
    options: ["development", "production", "test"],
    value: "production",
  },
  { key: "TRUST_PROXY", label: "Atrás de proxy", help: "", default: "false", kind: "boolean", value: "" },
];

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({
    log_line: () => null,
    app_settings: () => fields,
    save_app_settings: () => null,
    can_create_admin: () => true,
  });
});
afterEach(() => removeFakeBridge());

function Opener({ item, which }: { item: CatalogItem; which: "settings" | "console" }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button onClick={() => setOpen(true)}>abrir</button>
      {which === "settings" ? (
        <AppSettingsDialog item={item} open={open} onOpenChange={setOpen} />
      ) : (
        <AppConsoleDialog item={item} open={open} onOpenChange={setOpen} />
      )}
    </>
  );
}

function renderWith(ui: React.ReactNode) {
  const client = createQueryClient();
  return { client, ...render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>) };
}

const dialog = () => screen.getByRole("dialog");
const reopen = async () => {
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  await userEvent.click(screen.getByRole("button", { name: "abrir" }));
  return screen.findByRole("dialog");
};

describe("settings dialog", () => {
  it("shows the fields, saves every shown value and closes", async () => {
    renderWith(<Opener item={stopped} which="settings" />);
    const port = await screen.findByRole("textbox", { name: "Porta" });
    expect(dialog()).toHaveTextContent("Configurar Servidor da loja");
    expect(port).toHaveAttribute("placeholder", "8080");
    expect(screen.getByRole("radio", { name: "Falso" })).toBeChecked();
    expect(screen.getByRole("combobox", { name: "Ambiente" })).toHaveValue("production");
    expect(dialog()).not.toHaveTextContent("Reinicie o app para valer.");
    await userEvent.type(port, "-12,5a");
    expect(port).toHaveValue("125");
    await userEvent.click(screen.getByRole("button", { name: "Salvar" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("save_app_settings")).toEqual([
      { platform: "vexlo-edge", values: { PORT: "125", NODE_ENV: "production", TRUST_PROXY: "" } },
    ]);
  });

  it("a port outside 1 to 65535 says so and cannot be saved, also when stored so", async () => {
    bridge.answer("app_settings", () => [{ ...fields[0], value: "125125" }, fields[1], fields[2]]);
    renderWith(<Opener item={stopped} which="settings" />);
    const port = await screen.findByRole("textbox", { name: "Porta" });
    const save = screen.getByRole("button", { name: "Salvar" });
    expect(port).toHaveAccessibleDescription("Porta inválida: use um número de 1 a 65535.");
    expect(port).toBeInvalid();
    expect(save).toBeDisabled();
    await userEvent.clear(port);
    await userEvent.type(port, "65535");
    expect(port).toBeValid();
    expect(within(dialog()).queryByText("Porta inválida: use um número de 1 a 65535.")).toBeNull();
    await userEvent.type(port, "0");
    expect(port).toHaveValue("655350");
    expect(save).toBeDisabled();
    await userEvent.clear(port);
    await userEvent.click(save);
    await waitFor(() => expect(bridge.callsOf("save_app_settings")).toHaveLength(1));
    expect(bridge.callsOf("save_app_settings")[0].values).toMatchObject({ PORT: "" });
  });

  it("saving untouched sends the stored values, empty ones included", async () => {
    renderWith(<Opener item={stopped} which="settings" />);
    await screen.findByRole("textbox", { name: "Porta" });
    await userEvent.click(screen.getByRole("button", { name: "Salvar" }));
    await waitFor(() => expect(bridge.callsOf("save_app_settings")).toHaveLength(1));
    expect(bridge.callsOf("save_app_settings")[0].values).toEqual({ PORT: "", NODE_ENV: "production", TRUST_PROXY: "" });
  });

  it("a failed save keeps the edits and its error until the next attempt; cancelling drops the edits", async () => {
    bridge.answer("save_app_settings", () => {
      throw "chave desconhecida: X";
    });
    renderWith(<Opener item={edge} which="settings" />);
    const port = await screen.findByRole("textbox", { name: "Porta" });
    expect(dialog()).toHaveTextContent("Reinicie o app para valer.");
    await userEvent.type(port, "9");
    await userEvent.click(screen.getByRole("radio", { name: "Verdadeiro" }));
    const loads = bridge.callsOf("app_settings").length;
    await userEvent.click(screen.getByRole("button", { name: "Salvar" }));
    expect(await within(dialog()).findByText("chave desconhecida: X")).toBeInTheDocument();
    expect(port).toHaveValue("9");
    expect(bridge.callsOf("save_app_settings")[0].values).toEqual({ PORT: "9", NODE_ENV: "production", TRUST_PROXY: "true" });
    // the failed save still marks the stored values stale: they are read again
    await waitFor(() => expect(bridge.callsOf("app_settings").length).toBeGreaterThan(loads));

    await userEvent.click(screen.getByRole("button", { name: "Cancelar" }));
    const again = await reopen();
    expect(await within(again).findByRole("textbox", { name: "Porta" })).toHaveValue("");
    expect(within(again).getByText("chave desconhecida: X")).toBeInTheDocument();
  });

  it("Escape and the header's close drop the edits", async () => {
    renderWith(<Opener item={stopped} which="settings" />);
    await userEvent.type(await screen.findByRole("textbox", { name: "Porta" }), "1");
    await userEvent.keyboard("{Escape}");
    let d = await reopen();
    await userEvent.type(await within(d).findByRole("textbox", { name: "Porta" }), "2");
    await userEvent.click(within(d).getByRole("button", { name: "Fechar" }));
    d = await reopen();
    expect(await within(d).findByRole("textbox", { name: "Porta" })).toHaveValue("");
    expect(bridge.callsOf("save_app_settings")).toEqual([]);
  });

  it("an app without settings says so and saves an empty record", async () => {
    bridge.answer("app_settings", () => []);
    renderWith(<Opener item={{ ...stopped, platform: "vexlo-menu" }} which="settings" />);
    expect(await screen.findByText("Este app não expõe nada configurável.")).toBeInTheDocument();
    expect(screen.queryByText("Administrador inicial")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Salvar" }));
    await waitFor(() => expect(bridge.callsOf("save_app_settings")).toEqual([{ platform: "vexlo-menu", values: {} }]));
  });
});

describe("first administrator", () => {
  it("a stopped store server: only the hint, nothing asked", async () => {
    renderWith(<Opener item={stopped} which="settings" />);
    expect(await screen.findByText("Inicie o app para poder criar o administrador inicial.")).toBeInTheDocument();
    expect(bridge.callsOf("can_create_admin")).toEqual([]);
  });

  it("a server that already has a user (or does not answer) says so", async () => {
    bridge.answer("can_create_admin", () => false);
    renderWith(<Opener item={edge} which="settings" />);
    expect(await screen.findByText(/^Esta instalação já tem usuário\. Um novo administrador se cria/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Criar administrador" })).toBeNull();
  });

  it("terms first; a failed creation shows its text; the credential stays until noted", async () => {
    bridge.answer("create_admin", () => {
      throw "O vexlo-edge não respondeu. Ele precisa estar em execução.";
    });
    renderWith(<Opener item={edge} which="settings" />);
    const create = await screen.findByRole("button", { name: "Criar administrador" });
    await waitFor(() => expect(create).toBeEnabled());
    await userEvent.click(create);
    expect(screen.getByRole("alert")).toHaveTextContent("Aceite os termos para continuar.");
    const terms = screen.getByRole("checkbox");
    expect(terms).toHaveAttribute("aria-invalid", "true");
    expect(bridge.callsOf("create_admin")).toEqual([]);
    await userEvent.click(terms);
    expect(screen.queryByText("Aceite os termos para continuar.")).toBeNull();
    await userEvent.click(create);
    expect(await screen.findByText("O vexlo-edge não respondeu. Ele precisa estar em execução.")).toBeInTheDocument();

    bridge.answer("create_admin", () => ({ username: "admin", pin: "482913" }));
    bridge.answer("can_create_admin", () => false);
    await userEvent.click(screen.getByRole("button", { name: "Criar administrador" }));
    const credential = await screen.findByRole("dialog", { name: "Anote agora: não será exibido de novo" });
    expect(credential).toHaveTextContent("admin");
    expect(credential).toHaveTextContent("482913");

    await userEvent.keyboard("{Escape}");
    fireEvent.pointerDown(document.body);
    fireEvent.mouseDown(document.body);
    fireEvent.click(document.body);
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(screen.getByRole("dialog", { name: "Anote agora: não será exibido de novo" })).toBeInTheDocument();
    expect(screen.getByText("482913")).toBeInTheDocument();

    const close = within(credential).getByRole("button", { name: "Fechar" });
    expect(close).toBeDisabled();
    await userEvent.click(within(credential).getByRole("checkbox", { name: "Anotei a credencial" }));
    await userEvent.click(close);
    await waitFor(() => expect(screen.queryByText("482913")).toBeNull());
    expect(await screen.findByText(/^Esta instalação já tem usuário\./)).toBeInTheDocument();
    expect(screen.getByRole("dialog")).toHaveTextContent("Configurar Servidor da loja");
  });
});

describe("the one-time credential", () => {
  it("stays, with its noted mark, while the store server is briefly reported stopped", async () => {
    bridge.answer("create_admin", () => ({ username: "admin", pin: "482913" }));
    const view = renderWith(<Opener item={edge} which="settings" />);
    await userEvent.click(await screen.findByRole("checkbox"));
    const create = screen.getByRole("button", { name: "Criar administrador" });
    await waitFor(() => expect(create).toBeEnabled());
    await userEvent.click(create);
    const credential = await screen.findByRole("dialog", { name: "Anote agora: não será exibido de novo" });
    await userEvent.click(within(credential).getByRole("checkbox", { name: "Anotei a credencial" }));

    view.rerender(
      <QueryClientProvider client={view.client}>
        <Opener item={stopped} which="settings" />
      </QueryClientProvider>,
    );
    const still = screen.getByRole("dialog", { name: "Anote agora: não será exibido de novo" });
    expect(still).toHaveTextContent("482913");
    expect(screen.queryByText("Inicie o app para poder criar o administrador inicial.")).toBeNull();
    expect(within(still).getByRole("checkbox", { name: "Anotei a credencial" })).toBeChecked();

    view.rerender(
      <QueryClientProvider client={view.client}>
        <Opener item={edge} which="settings" />
      </QueryClientProvider>,
    );
    expect(screen.getByText("482913")).toBeInTheDocument();
    expect(bridge.callsOf("create_admin")).toHaveLength(1);
  });
});

describe("console", () => {
  it.each([
    ["a log", () => "linha 1\nlinha 2", "linha 1\nlinha 2"],
    ["no log yet", () => "", "Nada aqui ainda."],
  ])("%s", async (_name, answer, text) => {
    bridge.answer("read_app_log", answer);
    renderWith(<Opener item={edge} which="console" />);
    expect(dialog()).toHaveTextContent("Console · Servidor da loja");
    await waitFor(() => expect(screen.getByTestId("app-console").textContent).toBe(text));
  });

  it("shows Carregando… while the first read runs, and stops reading once closed", async () => {
    let answer!: (t: string) => void;
    bridge.answer("read_app_log", () => new Promise((r) => (answer = r)));
    const { client } = renderWith(<Opener item={edge} which="console" />);
    expect(await screen.findByText("Carregando…")).toBeInTheDocument();
    const query = () => client.getQueryCache().find({ queryKey: appLogKey("vexlo-edge") })!;
    expect(query().isActive()).toBe(true);
    await act(async () => answer("pronto"));
    await userEvent.click(screen.getByRole("button", { name: "Fechar" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // no observer left: nothing polls the log any more
    expect(query().isActive()).toBe(false);
    expect(query().getObserversCount()).toBe(0);
  });
});

function UninstallHarness({ item }: { item: CatalogItem }) {
  const [open, setOpen] = useState(true);
  const uninstall = useMutation({
    mutationFn: async () => {
      await window.__VEXLO_IPC__!.invoke("uninstall_app", { platform: item.platform });
      return null;
    },
  });
  return (
    <>
      <p>{open ? "aberto" : "fechado"}</p>
      <UninstallDialog item={item} uninstall={uninstall} open={open} onOpenChange={setOpen} />
    </>
  );
}

describe("uninstall", () => {
  it.each([
    [edge, "Remove os arquivos desta máquina e para o processo em execução. Dá para instalar de novo quando quiser."],
    [stopped, "Remove os arquivos desta máquina. Dá para instalar de novo quando quiser."],
  ])("text and confirmation", async (item, text) => {
    bridge.answer("uninstall_app", () => null);
    renderWith(<UninstallHarness item={item} />);
    const d = screen.getByRole("alertdialog");
    expect(d).toHaveTextContent("Desinstalar Servidor da loja?");
    expect(d).toHaveTextContent(text);
    fireEvent.pointerDown(document.body);
    fireEvent.click(document.body);
    expect(screen.getByText("aberto")).toBeInTheDocument();
    await userEvent.click(within(d).getByRole("button", { name: "Desinstalar" }));
    await waitFor(() => expect(screen.getByText("fechado")).toBeInTheDocument());
    expect(bridge.callsOf("uninstall_app")).toEqual([{ platform: "vexlo-edge" }]);
  });

  it("Escape closes it; a click outside does not", async () => {
    renderWith(<UninstallHarness item={stopped} />);
    fireEvent.pointerDown(document.body);
    fireEvent.mouseDown(document.body);
    fireEvent.click(document.body);
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(screen.getByText("aberto")).toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.getByText("fechado")).toBeInTheDocument());
  });

  it("stays open when the uninstall fails", async () => {
    bridge.answer("uninstall_app", () => {
      throw "arquivo em uso";
    });
    renderWith(<UninstallHarness item={stopped} />);
    await userEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Desinstalar" }));
    await waitFor(() => expect(bridge.callsOf("uninstall_app")).toHaveLength(1));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(screen.getByText("aberto")).toBeInTheDocument();
  });
});
