import { QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createQueryClient } from "../../lib/queryClient";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import { AppCard } from "./AppCard";
import type { CatalogItem } from "../../catalog/platforms";
import { clearCancelMark } from "../../stores/cancelMarks";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";

const base: CatalogItem = {
  platform: "vexlo-edge",
  displayName: null,
  delivery: "managed",
  latestVersion: "1.3.0",
  releaseId: "rel-1",
  notes: null,
};
const installed = (extra: Partial<CatalogItem> = {}): CatalogItem => ({
  ...base,
  installedVersion: "1.2.0",
  updateAvailable: false,
  running: null,
  isRuntime: false,
  ...extra,
});
const running = { pid: 10, startedAt: new Date(Date.now() - 61_000).toISOString(), url: "http://192.168.0.5:8080" };

function renderCard(item: CatalogItem) {
  const client = createQueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <AppCard item={item} branchId="b1" />
    </QueryClientProvider>,
  );
  return { ...view, client };
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ log_line: () => null });
  clearCancelMark("vexlo-edge");
});
afterEach(() => removeFakeBridge());

const card = () => screen.getByRole("article");
const hasText = (text: string) => within(card()).queryByText(text, { exact: false }) !== null;

describe("card states", () => {
  it.each([
    [
      "not installed",
      { ...base, running: null, isRuntime: false },
      ["Não instalado", "v1.3.0", "Instalar", "Documentação"],
      ["Parado", "Mais ações", "Iniciar"],
    ],
    [
      "installed with an update",
      installed({ updateAvailable: true }),
      ["v1.2.0", "nova versão 1.3.0", "Atualizar", "Parado", "Iniciar"],
      ["Não instalado"],
    ],
    ["installed, up to date", installed(), ["v1.2.0", "Parado", "Iniciar"], ["Atualizar", "Instalar", "nova versão"]],
    [
      "running server app",
      installed({ running }),
      ["No ar", "Parar", "http://192.168.0.5:8080", "01:0"],
      ["Iniciar", "Abrir no navegador"],
    ],
    [
      "running web app, port not known yet",
      installed({ platform: "vexlo-frontman", running: { ...running, url: null } }),
      ["Aguardando o app abrir a porta…"],
      [],
    ],
    ["installed runtime", installed({ platform: "vexlo-node", isRuntime: true }), ["v1.2.0"], ["No ar", "Parado", "Iniciar", "Parar"]],
  ])("%s", (_name, item, shown, hidden) => {
    renderCard(item);
    for (const text of shown) {
      const byRole = screen.queryByRole("button", { name: text });
      expect(byRole ?? within(card()).queryAllByText(text, { exact: false })[0], text).toBeTruthy();
    }
    for (const text of hidden) {
      expect(screen.queryByRole("button", { name: text }), text).toBeNull();
      expect(hasText(text), text).toBe(false);
    }
  });

  it("a running web app offers to open its address", () => {
    renderCard(installed({ platform: "vexlo-frontman", running }));
    expect(screen.getByRole("button", { name: "Abrir no navegador" })).toHaveAttribute(
      "title",
      "Abrir http://192.168.0.5:8080 no navegador",
    );
    expect(screen.getByRole("button", { name: "Copiar URL" })).toBeInTheDocument();
  });

  it.each([
    [false, ["Configurar", "Console", "Abrir pasta", "Desinstalar"]],
    [true, ["Abrir pasta", "Desinstalar"]],
  ])("the menu of a runtime=%s item", async (isRuntime, entries) => {
    renderCard(installed({ isRuntime }));
    await userEvent.click(screen.getByRole("button", { name: "Mais ações" }));
    const items = await screen.findAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual(entries);
  });

  it.each([
    ["**Full Changelog**: x", false],
    ["<img src=x onerror=alert(1)> Correções", true],
  ])("notes %j", (notes, shown) => {
    renderCard({ ...base, notes });
    expect(hasText("Notas da versão")).toBe(shown);
    if (shown) {
      expect(within(card()).getByText("<img src=x onerror=alert(1)> Correções")).toBeInTheDocument();
      expect(card().querySelector("img")).toBeNull();
    }
  });
});

function cloudAnswers(body: unknown, status = 200) {
  return vi.spyOn(globalThis, "fetch").mockImplementation(async () => new Response(JSON.stringify(body), { status }));
}
const signed = { version: "1.3.0", sizeBytes: 2_097_152, url: "http://cdn/x", sha256: "ab", signature: "sig" };

describe("install from the card", () => {
  beforeEach(() => {
    bridge.answer("runtime_platforms", () => ["vexlo-postgres", "vexlo-node"]);
    bridge.answer("ensure_disk_space", () => null);
  });

  it("a failed install shows what was undone, and a new start clears it", async () => {
    cloudAnswers(signed);
    bridge.answer("install_release", () => ({
      status: "rolled_back",
      failedStep: "health",
      error: "o app não respondeu",
      backupId: "b",
      recovery: ["código restaurado do ZIP", "serviço vexlo-edge de volta no ar"],
    }));
    renderCard(installed({ updateAvailable: true }));
    await userEvent.click(screen.getByRole("button", { name: "Atualizar" }));
    const box = await screen.findByRole("alert");
    expect(box).toHaveTextContent("A atualização falhou e foi desfeita");
    expect(box).toHaveTextContent("Parou em health: o app não respondeu");
    expect(
      within(box)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["código restaurado do ZIP", "serviço vexlo-edge de volta no ar"]);
    expect(within(box).getByRole("link", { name: "Como resolver" })).toHaveAttribute(
      "href",
      expect.stringMatching(/\/instalacao\/resolver-problemas#a-atualizacao-falhou$/),
    );
    expect(bridge.callsOf("install_release")[0].request).toMatchObject({
      app: "vexlo-edge",
      fromVersion: "1.2.0",
      toVersion: "1.3.0",
    });

    bridge.answer("install_release", () => new Promise(() => {}));
    await userEvent.click(screen.getByRole("button", { name: "Atualizar" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getByRole("button", { name: "Instalando…" })).toBeDisabled();
  });

  it("is held back, saying why, while the launcher updates itself", async () => {
    act(() => useLauncherUpdateGateStore.getState().setUpdating(true));
    try {
      renderCard(installed({ updateAvailable: true }));
      const button = screen.getByRole("button", { name: "Atualizar" });
      expect(button).toBeDisabled();
      expect(button).toHaveAttribute("title", "o launcher está se atualizando; instale depois que ele reabrir");
    } finally {
      act(() => useLauncherUpdateGateStore.getState().setUpdating(false));
    }
    await waitFor(() => expect(screen.getByRole("button", { name: "Atualizar" })).toBeEnabled());
    expect(screen.getByRole("button", { name: "Atualizar" })).not.toHaveAttribute("title");
  });

  it("an install the last start undid is told until the next install begins", async () => {
    cloudAnswers(signed);
    renderCard(
      installed({
        updateAvailable: true,
        interruptedInstall: {
          fromVersion: "1.2.0",
          toVersion: "1.3.0",
          status: "rolled_back",
          recovery: ["código restaurado do ZIP"],
          undoneAt: "2026-03-01T10:00:00+00:00",
        },
      }),
    );
    const box = screen.getByRole("alert");
    expect(box).toHaveTextContent("A instalação da versão 1.3.0 foi interrompida (o launcher foi encerrado) e desfeita");
    expect(box).not.toHaveTextContent("Parou em");
    expect(
      within(box)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["código restaurado do ZIP"]);
    expect(within(box).getByRole("link", { name: "Como resolver" })).toHaveAttribute(
      "href",
      expect.stringMatching(/#a-atualizacao-falhou$/),
    );

    bridge.answer("install_release", () => new Promise(() => {}));
    await userEvent.click(screen.getByRole("button", { name: "Atualizar" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("an interrupted install that could not be undone says so", () => {
    renderCard(
      installed({
        interruptedInstall: {
          fromVersion: null,
          toVersion: "1.2.0",
          status: "failed",
          recovery: ["sem ZIP para restaurar: o roteiro não tinha o passo archive"],
          undoneAt: "2026-03-01T10:00:00+00:00",
        },
      }),
    );
    expect(screen.getByRole("alert")).toHaveTextContent(
      "A instalação da versão 1.2.0 foi interrompida (o launcher foi encerrado) e não pôde ser desfeita",
    );
  });

  it("a failed outcome without a step reads início", async () => {
    cloudAnswers(signed);
    bridge.answer("install_release", () => ({ status: "failed", failedStep: null, error: "x", backupId: null, recovery: [] }));
    renderCard(base);
    await userEvent.click(screen.getByRole("button", { name: "Instalar" }));
    const box = await screen.findByRole("alert");
    expect(box).toHaveTextContent("A atualização falhou e não pôde ser desfeita");
    expect(within(box).getByText("início").tagName).toBe("STRONG");
    expect(within(box).queryByRole("list")).toBeNull();
  });

  it("an unsigned release is refused before any download", async () => {
    cloudAnswers({ ...signed, signature: null });
    renderCard(base);
    await userEvent.click(screen.getByRole("button", { name: "Instalar" }));
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("esta versão foi publicada sem assinatura e não pode ser instalada");
    expect(within(alert).getByRole("link", { name: "Como resolver" })).toHaveAttribute("href", expect.stringMatching(/#disco-cheio$/));
    expect(bridge.callsOf("install_release")).toEqual([]);
    expect(screen.getByRole("button", { name: "Instalar" })).toBeEnabled();
  });

  it("shows the download's progress and cancels it; the cancel reaches the backend once it runs", async () => {
    cloudAnswers(signed);
    let finish!: (o: unknown) => void;
    bridge.answer("install_release", () => new Promise((r) => (finish = r)));
    let registered = false;
    bridge.answer("cancel_install", ({ platform }) => {
      if (!registered) throw `nenhuma instalação de ${platform} em andamento`;
      return null;
    });
    renderCard(base);
    await userEvent.click(screen.getByRole("button", { name: "Instalar" }));
    expect(await screen.findByText("Preparando…")).toBeInTheDocument();
    await waitFor(() => expect(bridge.callsOf("install_release")).toHaveLength(1));

    await userEvent.click(screen.getByRole("button", { name: "Cancelar download" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog).toHaveTextContent("O que já baixou é descartado. Dá para tentar de novo quando quiser.");
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancelar download" }));
    await waitFor(() => expect(bridge.callsOf("cancel_install")).toHaveLength(1));
    await waitFor(() => expect(screen.getByRole("button", { name: "Cancelar download" })).toBeDisabled());

    registered = true;
    act(() => bridge.emit("download-progress", { platform: "vexlo-menu", downloaded: 1, total: 2 }));
    act(() => bridge.emit("download-progress", { platform: "vexlo-edge", downloaded: 1_048_576, total: 2_097_152 }));
    expect(screen.getByText("1.0 MB de 2.0 MB · 50%")).toBeInTheDocument();
    await waitFor(() => expect(bridge.callsOf("cancel_install")).toHaveLength(2));

    await act(async () => finish({ status: "cancelled", failedStep: null, error: null, backupId: null, recovery: [] }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Instalar" })).toBeEnabled());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it("at 99.5 % the bar is finishing and offers no cancel", async () => {
    cloudAnswers(signed);
    bridge.answer("install_release", () => new Promise(() => {}));
    renderCard(base);
    await userEvent.click(screen.getByRole("button", { name: "Instalar" }));
    await waitFor(() => expect(bridge.callsOf("install_release")).toHaveLength(1));
    act(() => bridge.emit("download-progress", { platform: "vexlo-edge", downloaded: 995, total: 1000 }));
    expect(screen.getByText("Concluindo…")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Cancelar download" })).toBeNull();
  });
});

describe("app controls", () => {
  // Start, stop or uninstall while the app is being installed, updated or
  // removed would act on the release being replaced.
  it.each([
    ["an update of a stopped app", installed({ updateAvailable: true }), "install", "Iniciar"],
    ["an update of a running app", installed({ updateAvailable: true, running }), "install", "Parar"],
    ["an uninstall of a stopped app", installed(), "uninstall", "Iniciar"],
    ["an uninstall of a running app", installed({ running }), "uninstall", "Parar"],
  ] as const)("%s disables start, stop and uninstall until it ends", async (_name, item, busy, control) => {
    cloudAnswers(signed);
    bridge.answer("runtime_platforms", () => []);
    bridge.answer("ensure_disk_space", () => null);
    bridge.answer("local_state", () => null);
    let finish!: (value: unknown) => void;
    const pending = new Promise((r) => (finish = r));
    bridge.answer("install_release", () => pending);
    bridge.answer("uninstall_app", () => pending);
    renderCard(item);
    const menuEntry = async (name: string) => {
      await userEvent.click(screen.getByRole("button", { name: "Mais ações" }));
      const entry = await screen.findByRole("menuitem", { name });
      return entry;
    };
    expect(screen.getByRole("button", { name: control })).toBeEnabled();

    if (busy === "install") {
      await userEvent.click(screen.getByRole("button", { name: "Atualizar" }));
      await waitFor(() => expect(bridge.callsOf("install_release")).toHaveLength(1));
    } else {
      await userEvent.click(await menuEntry("Desinstalar"));
      const dialog = await screen.findByRole("alertdialog");
      await userEvent.click(within(dialog).getByRole("button", { name: "Desinstalar" }));
      await waitFor(() => expect(bridge.callsOf("uninstall_app")).toHaveLength(1));
      await userEvent.keyboard("{Escape}");
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    }
    expect(screen.getByRole("button", { name: control })).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: control }));
    expect(bridge.callsOf("start_app")).toEqual([]);
    expect(bridge.callsOf("stop_app")).toEqual([]);
    expect(await menuEntry("Desinstalar")).toHaveAttribute("aria-disabled", "true");
    await userEvent.keyboard("{Escape}");

    await act(async () =>
      finish(busy === "install" ? { status: "succeeded", failedStep: null, error: null, backupId: null, recovery: [] } : null),
    );
    await waitFor(() => expect(screen.getByRole("button", { name: control })).toBeEnabled());
    expect(await menuEntry("Desinstalar")).not.toHaveAttribute("aria-disabled");
  });

  it("an update that starts while the uninstall dialog is open disables its confirmation", async () => {
    cloudAnswers(signed);
    bridge.answer("runtime_platforms", () => []);
    bridge.answer("ensure_disk_space", () => null);
    bridge.answer("install_release", () => new Promise(() => {}));
    renderCard(installed({ updateAvailable: true }));
    await userEvent.click(screen.getByRole("button", { name: "Mais ações" }));
    await userEvent.click(await screen.findByRole("menuitem", { name: "Desinstalar" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByRole("button", { name: "Desinstalar" })).toBeEnabled();
    // The connector's auto-update (or another section's flow) starts the same install.
    await act(async () => {
      screen.getByRole("button", { name: "Atualizar", hidden: true }).click();
    });
    await waitFor(() => expect(bridge.callsOf("install_release")).toHaveLength(1));
    expect(within(dialog).getByRole("button", { name: "Desinstalar" })).toBeDisabled();
    expect(bridge.callsOf("uninstall_app")).toEqual([]);
  });

  it("a failed start shows the command's text across the card and stays until the next start", async () => {
    bridge.answer("start_app", () => {
      throw "porta 8080 ocupada";
    });
    bridge.answer("local_state", () => null);
    renderCard(installed());
    await userEvent.click(screen.getByRole("button", { name: "Iniciar" }));
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("porta 8080 ocupada");
    expect(within(alert).getByRole("link", { name: "Como resolver" })).toHaveAttribute(
      "href",
      expect.stringMatching(/#o-app-nao-inicia$/),
    );
    bridge.answer("start_app", () => ({ pid: 1, startedAt: new Date().toISOString(), url: null }));
    await userEvent.click(screen.getByRole("button", { name: "Iniciar" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});
