import { act, screen, waitFor } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type CommandAnswer, type FakeBridge } from "../test/bridge";
import { startFakeCloud, type CloudReply } from "../test/fakeCloud";

const cloud = await startFakeCloud();
vi.stubEnv("VITE_CLOUD_BASE_URL", cloud.url);
const { renderWithQueries } = await import("../test/render");
const { AppRoot } = await import("./AppRoot");
const { useAuthStore, sessionWritesSettled } = await import("../stores/auth");
const { useLauncherUpdateGateStore } = await import("../stores/launcherUpdateGate");

afterAll(() => cloud.close());

let bridge: FakeBridge;
function backend(sessionLoad: CommandAnswer) {
  bridge = installFakeBridge({
    session_load: sessionLoad,
    session_save: () => null,
    session_clear: () => null,
    local_state: () => new Promise(() => undefined),
    set_branch: () => null,
  });
}

beforeEach(() => {
  cloud.reset();
  useAuthStore.setState({ accessToken: null, refreshToken: null, user: null });
  useLauncherUpdateGateStore.setState({ mustUpdate: false });
});
afterEach(() => removeFakeBridge());

const loginShown = () => screen.findByRole("button", { name: "Receber código" });
const STORED = { accessToken: "A1", refreshToken: "R1" };

describe("AppRoot", () => {
  it("opens, then asks to sign in without calling the cloud when nothing is stored", async () => {
    let release!: (v: null) => void;
    backend(() => new Promise<null>((r) => (release = r)));
    renderWithQueries(<AppRoot />);
    expect(screen.getByText("Abrindo…")).toBeInTheDocument();
    release(null);
    await loginShown();
    expect(screen.queryByText("Abrindo…")).not.toBeInTheDocument();
    expect(cloud.calls).toEqual([]);
  });

  it("draws first exactly the opening screen the page's markup holds, so nothing moves when it takes over", () => {
    backend(() => new Promise(() => undefined));
    const markup = new DOMParser()
      .parseFromString(readFileSync(join(__dirname, "../../index.html"), "utf8"), "text/html")
      .getElementById("root");
    const { container } = renderWithQueries(<AppRoot />);
    // The same elements, attributes (in any order) and texts.
    expect(markup?.childNodes).toHaveLength(container.childNodes.length);
    expect(markup?.firstChild?.isEqualNode(container.firstChild)).toBe(true);
  });

  it("tells its caller once the first screen is drawn", async () => {
    backend(() => new Promise(() => undefined));
    const painted = vi.fn();
    renderWithQueries(<AppRoot onPainted={painted} />);
    await waitFor(() => expect(painted).toHaveBeenCalledTimes(1));
    expect(screen.getByText("Abrindo…")).toBeInTheDocument();
  });

  it("shows the update screen over the opening one as soon as the update is required", async () => {
    backend(() => new Promise(() => undefined));
    renderWithQueries(<AppRoot />);
    expect(screen.getByText("Abrindo…")).toBeInTheDocument();
    act(() => useLauncherUpdateGateStore.getState().requireUpdate());
    expect(screen.queryByText("Abrindo…")).not.toBeInTheDocument();
    expect(screen.getByText(/^Atualização necessária/)).toBeInTheDocument();
  });

  it("a 426 while the session is restored shows the update screen and keeps the stored session", async () => {
    backend(() => STORED);
    cloud.on("GET", "/auth/me", { status: 426, body: { code: "LAUNCHER_TOO_OLD" } });
    renderWithQueries(<AppRoot />);
    expect(await screen.findByText(/^Atualização necessária/)).toBeInTheDocument();
    await sessionWritesSettled();
    expect(bridge.callsOf("session_clear")).toEqual([]);
  });
});

// The stored session is deleted only when the cloud or the backend says it is
// bad; failures that say nothing about it leave it for the next start.
describe("session restore", () => {
  it("restores the user with the stored tokens and saves nothing", async () => {
    backend(() => STORED);
    cloud.on("GET", "/auth/me", { status: 200, body: { email: "loja@exemplo.com" } });
    renderWithQueries(<AppRoot />);
    expect(await screen.findByRole("button", { name: "Sair" })).toBeInTheDocument();
    expect(useAuthStore.getState().user).toEqual({ email: "loja@exemplo.com" });
    expect(screen.queryByRole("button", { name: "Receber código" })).not.toBeInTheDocument();
    expect(cloud.calls[0].headers.authorization).toBe("Bearer A1");
    await sessionWritesSettled();
    expect(bridge.callsOf("session_save")).toEqual([]);
    expect(bridge.callsOf("session_clear")).toEqual([]);
  });

  it("renews an expired access token on the way and saves the new pair", async () => {
    backend(() => STORED);
    cloud.on("GET", "/auth/me", (c) =>
      c.headers.authorization === "Bearer A2" ? { status: 200, body: { email: "e" } } : { status: 401 },
    );
    cloud.on("POST", "/auth/refresh", { status: 200, body: { accessToken: "A2", refreshToken: "R2" } });
    renderWithQueries(<AppRoot />);
    await waitFor(() => expect(useAuthStore.getState().user).toEqual({ email: "e" }));
    await sessionWritesSettled();
    expect(bridge.callsOf("session_save")).toEqual([{ session: { accessToken: "A2", refreshToken: "R2" } }]);
  });

  it.each<{ name: string; load: CommandAnswer; me?: CloudReply; refresh?: CloudReply; cleared: boolean }>([
    { name: "refresh refused", load: () => STORED, me: { status: 401 }, refresh: { status: 401 }, cleared: true },
    { name: "user refused", load: () => STORED, me: { status: 403, body: { code: "FORBIDDEN" } }, cleared: true },
    {
      name: "unreadable stored text",
      load: () => {
        throw "sessão ilegível: missing field `refreshToken`";
      },
      cleared: true,
    },
    { name: "no network", load: () => STORED, me: { drop: true }, cleared: false },
    { name: "server fault", load: () => STORED, me: { status: 503 }, cleared: false },
    { name: "refresh without answer", load: () => STORED, me: { status: 401 }, refresh: { drop: true }, cleared: false },
    { name: "refresh server fault", load: () => STORED, me: { status: 401 }, refresh: { status: 502 }, cleared: false },
    {
      name: "credential store down",
      load: () => {
        throw "chaveiro do sistema indisponível: no secret service";
      },
      cleared: false,
    },
  ])("$name: signed out, stored session cleared $cleared", async ({ load, me, refresh, cleared }) => {
    backend(load);
    if (me) cloud.on("GET", "/auth/me", me);
    if (refresh) cloud.on("POST", "/auth/refresh", refresh);
    renderWithQueries(<AppRoot />);
    await loginShown();
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
    await sessionWritesSettled();
    expect(bridge.callsOf("session_clear")).toHaveLength(cleared ? 1 : 0);
  });
});

// One account's cloud answers never serve the next one.
describe("sign-out", () => {
  it("drops every cached cloud answer, so the next account's catalog is fetched anew", async () => {
    backend(() => STORED);
    cloud.on("GET", "/auth/me", { status: 200, body: { email: "ana@loja.test" } });
    cloud.on("GET", "/me/catalog", {
      status: 200,
      body: [{ branch: { customerCompanyBranchId: "b-ana", name: "Loja da Ana" }, items: [] }],
    });
    const { client } = renderWithQueries(<AppRoot />);
    expect(await screen.findByRole("region", { name: "Loja da Ana" })).toBeInTheDocument();
    await waitFor(() => expect(bridge.callsOf("set_branch")).toEqual([{ branchId: "b-ana" }]));

    await act(async () => screen.getByRole("button", { name: "Sair" }).click());
    await loginShown();
    const cloudKeys = client
      .getQueryCache()
      .getAll()
      .map((q) => q.queryKey[0])
      .filter((k) => k === "catalog" || k === "heartbeat");
    expect(cloudKeys).toEqual([]);

    cloud.on("GET", "/auth/me", { status: 200, body: { email: "bruno@praia.test" } });
    cloud.on("GET", "/me/catalog", {
      status: 200,
      body: [{ branch: { customerCompanyBranchId: "b-bruno", name: "Loja do Bruno" }, items: [] }],
    });
    await act(async () => {
      useAuthStore.getState().setTokens({ accessToken: "B1", refreshToken: "RB1" });
      useAuthStore.getState().setUser({ email: "bruno@praia.test" });
    });
    expect(await screen.findByRole("region", { name: "Loja do Bruno" })).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Loja da Ana" })).not.toBeInTheDocument();
    expect(cloud.callsTo("GET", "/me/catalog").map((c) => c.headers.authorization)).toEqual(["Bearer A1", "Bearer B1"]);
    await waitFor(() => expect(bridge.callsOf("set_branch").at(-1)).toEqual({ branchId: "b-bruno" }));
  });
});
