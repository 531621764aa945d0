import { act, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../../lib/queryClient";
import { launcherUpdateKey } from "../../lib/queryKeys";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { removeFakeBridge } from "../../test/bridge";
import { renderWithQueries } from "../../test/render";
import { requiredLine, requiredStatus, UpdateRequiredScreen } from "./UpdateRequiredScreen";
import { holdInstall, UPDATE, updateBackend } from "./testSupport";

beforeEach(() => useLauncherUpdateGateStore.setState({ mustUpdate: true }));
afterEach(() => removeFakeBridge());

describe("lines", () => {
  it.each([
    [null, "Esta versão do launcher não é mais atendida. A atualização começa sozinha."],
    ["1.6.0", "Esta versão do launcher não é mais atendida. A atualização para a 1.6.0 começa sozinha."],
  ])("version %s", (version, want) => {
    expect(requiredLine(version)).toBe(want);
  });

  it.each([
    [true, true, "Esperando a instalação em andamento terminar…"],
    [true, false, "Esperando a instalação em andamento terminar…"],
    [false, true, "Parando os apps, baixando e instalando…"],
    [false, false, "Procurando a versão nova…"],
  ])("blocked %s, installing %s", (blocked, installing, want) => {
    expect(requiredStatus(blocked, installing)).toBe(want);
  });
});

describe("UpdateRequiredScreen", () => {
  it("keeps looking while no update is published", async () => {
    const bridge = updateBackend({ "plugin:updater|check": () => null });
    renderWithQueries(<UpdateRequiredScreen />);
    await waitFor(() => expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1));
    expect(screen.getByRole("heading", { name: "Atualização necessária" })).toBeInTheDocument();
    expect(screen.getByText("Esta versão do launcher não é mais atendida. A atualização começa sozinha.")).toBeInTheDocument();
    expect(screen.getByText("Procurando a versão nova…")).toBeInTheDocument();
    expect(screen.queryByText("O que mudou")).not.toBeInTheDocument();
  });

  it.each([
    ["with notes", UPDATE.body, true],
    ["without notes", null, false],
  ])("an update %s", async (_name, body, card) => {
    updateBackend({
      "plugin:updater|check": () => ({ ...UPDATE, body }),
      "plugin:updater|download": () => {
        throw "sem rede";
      },
    });
    renderWithQueries(<UpdateRequiredScreen />);
    await screen.findByText("Esta versão do launcher não é mais atendida. A atualização para a 1.6.0 começa sozinha.");
    expect(screen.queryByText("O que mudou") !== null).toBe(card);
    if (body) expect(screen.getByText(/Correções/).textContent).toBe("Correções\nMais rápido");
  });

  it("waits for a running install, then updates on its own", async () => {
    const bridge = updateBackend();
    const client = createQueryClient();
    let finish!: () => void;
    act(() => void (finish = holdInstall(client)));
    renderWithQueries(<UpdateRequiredScreen />, client);
    await screen.findByText("Esperando a instalação em andamento terminar…");
    await waitFor(() => expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1));
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(0);
    await act(async () => finish());
    await waitFor(() => expect(bridge.callsOf("plugin:process|restart")).toHaveLength(1));
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(1);
  });

  it("after a failure shows where to get the new version and does not try again by itself", async () => {
    const bridge = updateBackend({
      stop_all_apps: () => ["vexlo-edge"],
      "plugin:updater|install": () => {
        throw "falha ao instalar a atualização: disco cheio";
      },
    });
    const { client } = renderWithQueries(<UpdateRequiredScreen />);
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Não foi possível atualizar automaticamente. Baixe a versão nova em vexlo.com.br/downloads.",
    );
    expect(bridge.callsOf("start_app")).toEqual([{ platform: "vexlo-edge" }]);
    expect(bridge.callsOf("log_line")).toContainEqual({
      line: "launcher-update FALHOU: falha ao instalar a atualização: disco cheio",
    });
    // A fresh answer of the check re-evaluates the automatic start.
    await act(() => client.refetchQueries({ queryKey: launcherUpdateKey }));
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(2);
    expect(bridge.callsOf("plugin:updater|install")).toHaveLength(1);
    // One state at a time: the failure's alert, no status line beside it.
    expect(screen.queryByText("Procurando a versão nova…")).not.toBeInTheDocument();
  });
});
