import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalState } from "../lib/commands";
import { catalogRoot } from "../lib/queryKeys";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/bridge";
import { startFakeCloud } from "../test/fakeCloud";

const cloud = await startFakeCloud();
vi.stubEnv("VITE_CLOUD_BASE_URL", cloud.url);
const { renderWithQueries } = await import("../test/render");
const { MainScreen } = await import("./MainScreen");
const { useAuthStore, sessionWritesSettled } = await import("../stores/auth");

afterAll(() => cloud.close());

const running = { pid: 4242, startedAt: "2026-12-17T05:00:00Z", url: "http://192.168.0.9:4000" };
const LOCAL: LocalState = {
  machineId: "machine-1",
  customerCompanyBranchId: null,
  specs: { os: "linux", osVersion: "12", arch: "x86_64", cpuCores: 8, memoryMb: 16000, diskFreeMb: null },
  installed: [
    { platform: "vexlo-edge", version: "1.0.0", releaseId: "r-edge", installedAt: "2026-12-01T00:00:00Z", running },
    { platform: "vexlo-connect", version: "3.0.0", releaseId: null, installedAt: null, running: null },
  ],
  runtimes: [
    { platform: "vexlo-postgres", version: "17.1.0" },
    { platform: "vexlo-node", version: null },
  ],
};

const item = (platform: string, delivery = "managed") => ({
  platform,
  displayName: null,
  delivery,
  latestVersion: "3.0.0",
  releaseId: "r",
  notes: null,
});

const CATALOG = [
  {
    branch: { customerCompanyBranchId: "b-1", name: "Centro", extra: true },
    items: [
      item("vexlo-frontman"),
      item("vexlo-edge"),
      item("vexlo-node"),
      item("vexlo-connect"),
      item("vexlo-postgres"),
      item("vexlo-kitchen", "download"),
    ],
  },
  { branch: { customerCompanyBranchId: "b-2", name: "Praia" }, items: [item("vexlo-menu")] },
];

let bridge: FakeBridge;
beforeEach(() => {
  cloud.reset();
  useAuthStore.setState({ accessToken: "A1", refreshToken: "R1", user: { email: "loja@exemplo.com", name: "Loja" } });
  bridge = installFakeBridge({
    local_state: () => LOCAL,
    set_branch: () => null,
    session_clear: () => null,
  });
  cloud.on("POST", "/me/machines/heartbeat", { status: 204 });
});
afterEach(() => removeFakeBridge());

describe("MainScreen", () => {
  it("shows one section per branch with its groups, installed first, and the running summary", async () => {
    cloud.on("GET", "/me/catalog", { status: 200, body: CATALOG });
    renderWithQueries(<MainScreen />);
    expect(screen.getByRole("status", { name: "Carregando" })).toBeInTheDocument();
    const centro = await screen.findByRole("region", { name: "Centro" });
    await within(centro).findByText("1 de 2 apps no ar");
    // Cards of every kind carry their platform id.
    const group = (title: string) =>
      Array.from(within(centro).getByText(title).closest("section")!.querySelectorAll("[data-platform]")).map((a) =>
        a.getAttribute("data-platform"),
      );
    expect(group("Nesta máquina")).toEqual(["vexlo-edge", "vexlo-connect", "vexlo-frontman"]);
    expect(group("Dependências")).toEqual(["vexlo-postgres", "vexlo-node"]);
    // The Android card comes in a chunk of its own.
    await waitFor(() => expect(group("Aparelhos Android")).toEqual(["vexlo-kitchen"]));
    const praia = screen.getByRole("region", { name: "Praia" });
    expect(within(praia).queryByText(/no ar/)).not.toBeInTheDocument();
    expect(within(praia).queryByText("Dependências")).not.toBeInTheDocument();
    expect(screen.queryByRole("status", { name: "Carregando" })).not.toBeInTheDocument();
    expect(screen.getByText("loja@exemplo.com")).toBeInTheDocument();
  });

  it("an empty catalog says so and nothing else", async () => {
    cloud.on("GET", "/me/catalog", { status: 200, body: [] });
    renderWithQueries(<MainScreen />);
    expect(await screen.findByText("Nenhuma filial vinculada a esta conta.")).toBeInTheDocument();
    expect(screen.queryByRole("region")).not.toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  // One state at a time: a first load that failed shows its alert alone, and
  // an answer of the wrong shape is that error, naming the cloud.
  it.each([
    { name: "refused", reply: { status: 404 }, detail: null },
    {
      name: "of the wrong shape",
      reply: { status: 200, body: { branches: [] } },
      detail: `O cloud em ${cloud.url} respondeu em formato inesperado.`,
    },
    {
      name: "with a group of the wrong shape",
      reply: { status: 200, body: [{ branch: { name: "Centro" }, items: {} }] },
      detail: `O cloud em ${cloud.url} respondeu em formato inesperado.`,
    },
  ])("a first load $name shows the alert without the placeholder", async ({ reply, detail }) => {
    cloud.on("GET", "/me/catalog", reply);
    renderWithQueries(<MainScreen />);
    const alert = await screen.findByRole("alert", {}, { timeout: 8000 });
    expect(alert).toHaveTextContent("Não foi possível carregar o catálogo. Confira a internet e tente de novo.");
    if (detail) expect(alert).toHaveTextContent(detail);
    expect(screen.queryByRole("status", { name: "Carregando" })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();
  });

  it("a failed refetch keeps the sections under the alert with its help link", async () => {
    let fail = false;
    cloud.on("GET", "/me/catalog", () => (fail ? { status: 404 } : { status: 200, body: CATALOG }));
    const { client } = renderWithQueries(<MainScreen />);
    await screen.findByRole("region", { name: "Centro" });
    fail = true;
    await act(() => client.refetchQueries({ queryKey: catalogRoot }));
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("Não foi possível carregar o catálogo. Confira a internet e tente de novo.");
    expect(within(alert).getByRole("link", { name: "Como resolver" })).toHaveAttribute(
      "href",
      "https://docs.vexlo.com.br/instalacao/resolver-problemas#o-catalogo-nao-carrega",
    );
    expect(screen.getByRole("region", { name: "Centro" })).toBeInTheDocument();
  });

  it("sends each branch's heartbeat after storing the branch, copying the local state as received", async () => {
    cloud.on("GET", "/me/catalog", { status: 200, body: CATALOG });
    renderWithQueries(<MainScreen />);
    await waitFor(() => expect(cloud.callsTo("POST", "/me/machines/heartbeat")).toHaveLength(2));
    const sent = cloud
      .callsTo("POST", "/me/machines/heartbeat")
      .map((c) => c.text)
      .sort();
    const expected = (branch: string) =>
      JSON.stringify({
        customerCompanyBranchId: branch,
        machineId: "machine-1",
        launcherVersion: "1.5.3",
        os: "linux",
        osVersion: "12",
        arch: "x86_64",
        cpuCores: 8,
        memoryMb: 16000,
        diskFreeMb: null,
        installedApps: LOCAL.installed,
      });
    expect(sent).toEqual([expected("b-1"), expected("b-2")]);
    expect(bridge.callsOf("set_branch")).toEqual(expect.arrayContaining([{ branchId: "b-1" }, { branchId: "b-2" }]));
  });

  it("tells the cloud what runs, not the note of an install the last start undid", async () => {
    const undone = { fromVersion: "0.9.0", toVersion: "1.0.0", status: "rolled_back", recovery: [], undoneAt: "2026-12-01T00:00:00Z" };
    bridge.answer("local_state", () => ({ ...LOCAL, installed: [{ ...LOCAL.installed[0], interruptedInstall: undone }] }));
    cloud.on("GET", "/me/catalog", { status: 200, body: CATALOG.slice(0, 1) });
    renderWithQueries(<MainScreen />);
    await waitFor(() => expect(cloud.callsTo("POST", "/me/machines/heartbeat")).toHaveLength(1));
    const sent = JSON.parse(cloud.callsTo("POST", "/me/machines/heartbeat")[0].text) as { installedApps: unknown };
    expect(sent.installedApps).toEqual([LOCAL.installed[0]]);
  });

  it("a failing heartbeat stays silent", async () => {
    cloud.on("GET", "/me/catalog", { status: 200, body: CATALOG.slice(0, 1) });
    bridge.answer("set_branch", () => {
      throw "erro de arquivo: disco cheio";
    });
    renderWithQueries(<MainScreen />);
    await screen.findByRole("region", { name: "Centro" });
    await waitFor(() => expect(bridge.callsOf("set_branch")).toHaveLength(1));
    expect(cloud.callsTo("POST", "/me/machines/heartbeat")).toHaveLength(0);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("'Procurar versões novas' fetches the catalog, the local state and the heartbeats again", async () => {
    const user = userEvent.setup({ delay: null });
    cloud.on("GET", "/me/catalog", { status: 200, body: CATALOG.slice(1) });
    renderWithQueries(<MainScreen />);
    await waitFor(() => expect(cloud.callsTo("POST", "/me/machines/heartbeat")).toHaveLength(1));
    const before = bridge.callsOf("local_state").length;
    await user.click(screen.getByRole("button", { name: "Procurar versões novas" }));
    await waitFor(() => expect(cloud.callsTo("GET", "/me/catalog")).toHaveLength(2));
    await waitFor(() => expect(cloud.callsTo("POST", "/me/machines/heartbeat")).toHaveLength(2));
    expect(bridge.callsOf("local_state").length).toBeGreaterThan(before + 1);
  });

  it("'Sair' signs out without calling the cloud and deletes the stored session", async () => {
    const user = userEvent.setup({ delay: null });
    cloud.on("GET", "/me/catalog", { status: 200, body: [] });
    renderWithQueries(<MainScreen />);
    await screen.findByText("Nenhuma filial vinculada a esta conta.");
    // The header's launcher-update offer (a chunk of its own) has made its check.
    await waitFor(() => expect(bridge.callsOf("log_line").some((a) => String(a.line).startsWith("launcher-update"))).toBe(true));
    const callsBefore = cloud.calls.length;
    await user.click(screen.getByRole("button", { name: "Sair" }));
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
    await sessionWritesSettled();
    expect(bridge.callsOf("session_clear")).toHaveLength(1);
    expect(cloud.calls.map((c) => `${c.method} ${c.path}`).slice(callsBefore)).toEqual([]);
  });
});
