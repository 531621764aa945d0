import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../../lib/queryClient";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { removeFakeBridge } from "../../test/bridge";
import { renderWithQueries } from "../../test/render";
import { LauncherUpdateButton, runningPlatforms, updateButtonTitle, updateDescription } from "./LauncherUpdateButton";
import { holdInstall, updateBackend } from "./testSupport";

beforeEach(() => useLauncherUpdateGateStore.setState({ mustUpdate: false }));
afterEach(() => removeFakeBridge());

const running = (platform: string) => ({
  platform,
  version: "1.0.0",
  releaseId: null,
  installedAt: null,
  running: { pid: 1, startedAt: "t", url: null },
});
const idle = (platform: string) => ({ ...running(platform), running: null });

describe("texts", () => {
  it.each([
    [false, "Instalar a versão 1.6.0"],
    [true, "Espere a instalação em andamento terminar"],
  ])("title while blocked=%s", (blocked, want) => {
    expect(updateButtonTitle(blocked, "1.6.0")).toBe(want);
  });

  it.each([
    [[], "O launcher baixa a versão nova, fecha e reabre sozinho. Nenhum app está rodando agora."],
    [
      [running("vexlo-edge"), idle("vexlo-menu"), running("vexlo-connect")],
      "O launcher baixa a versão nova, para vexlo-edge e vexlo-connect para se trocar, e reabre sozinho. Eles sobem de volta em seguida.",
    ],
    [[idle("vexlo-edge")], "O launcher baixa a versão nova, fecha e reabre sozinho. Nenhum app está rodando agora."],
  ])("description for %j", (installed, want) => {
    const state = { machineId: "m", customerCompanyBranchId: null, specs: {} as never, installed, runtimes: [] };
    expect(updateDescription(runningPlatforms(state))).toBe(want);
  });
});

describe("LauncherUpdateButton", () => {
  it("shows nothing while there is no update", async () => {
    const bridge = updateBackend({ "plugin:updater|check": () => null });
    const { container } = renderWithQueries(<LauncherUpdateButton />);
    await waitFor(() => expect(bridge.callsOf("log_line")).toEqual([{ line: "launcher-update: em dia" }]));
    expect(container).toBeEmptyDOMElement();
  });

  it("offers the update, is held back by a running install, and runs after the confirmation", async () => {
    let releaseDownload!: (v: { rid: number }) => void;
    const bridge = updateBackend({
      "plugin:updater|download": () => new Promise((r) => (releaseDownload = r)),
      local_state: () => ({
        machineId: "m",
        customerCompanyBranchId: null,
        specs: {},
        installed: [running("vexlo-edge"), running("vexlo-connect")],
        runtimes: [],
      }),
    });
    const client = createQueryClient();
    renderWithQueries(<LauncherUpdateButton />, client);
    const button = await screen.findByRole("button", { name: "Atualizar launcher" });
    expect(button).toBeEnabled();
    expect(button).toHaveAttribute("title", "Instalar a versão 1.6.0");

    let finish!: () => void;
    act(() => void (finish = holdInstall(client)));
    await waitFor(() => expect(button).toBeDisabled());
    expect(button).toHaveAttribute("title", "Espere a instalação em andamento terminar");
    await act(async () => finish());
    await waitFor(() => expect(button).toBeEnabled());

    await userEvent.click(button);
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Atualizar para a 1.6.0?")).toBeInTheDocument();
    await waitFor(() =>
      expect(
        within(dialog).getByText(
          "O launcher baixa a versão nova, para vexlo-edge e vexlo-connect para se trocar, e reabre sozinho. Eles sobem de volta em seguida.",
        ),
      ).toBeInTheDocument(),
    );
    await userEvent.click(within(dialog).getByRole("button", { name: "Atualizar" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    const busy = await screen.findByRole("button", { name: "Atualizando…" });
    expect(busy).toBeDisabled();
    releaseDownload({ rid: 9 });
    await waitFor(() => expect(bridge.callsOf("plugin:process|restart")).toHaveLength(1));
  });

  it("after a failure it offers the update again and a press starts a new run", async () => {
    let attempts = 0;
    const bridge = updateBackend({
      "plugin:updater|install": () => {
        attempts += 1;
        throw "não deu";
      },
    });
    renderWithQueries(<LauncherUpdateButton />);
    for (let i = 1; i <= 2; i++) {
      await userEvent.click(await screen.findByRole("button", { name: "Atualizar launcher" }));
      await userEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Atualizar" }));
      await waitFor(() => expect(attempts).toBe(i));
    }
    expect(await screen.findByRole("button", { name: "Atualizar launcher" })).toBeEnabled();
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  // The download's signature check fails: where the update was started, the
  // failure says why, and the launcher log has its line.
  it("a failed update says why under the button until closed or tried again", async () => {
    const text = "a atualização não foi instalada: assinatura não confere";
    const bridge = updateBackend({
      "plugin:updater|download": () => {
        throw text;
      },
    });
    renderWithQueries(<LauncherUpdateButton />);
    for (let i = 1; i <= 2; i++) {
      await userEvent.click(await screen.findByRole("button", { name: "Atualizar launcher" }));
      await userEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Atualizar" }));
      const alert = await screen.findByRole("alert");
      expect(alert).toHaveTextContent(`A atualização do launcher falhou${text}`);
      expect(bridge.callsOf("log_line").filter((a) => a.line === `launcher-update FALHOU: ${text}`)).toHaveLength(i);
    }
    await userEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "Fechar" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Atualizar launcher" })).toBeEnabled();
    expect(bridge.callsOf("stop_all_apps")).toHaveLength(0);
  });

  it('"Agora não" closes the dialog and starts nothing', async () => {
    const bridge = updateBackend();
    renderWithQueries(<LauncherUpdateButton />);
    await userEvent.click(await screen.findByRole("button", { name: "Atualizar launcher" }));
    await userEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Agora não" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(0);
  });
});
