import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../test/bridge";
import { sessionWritesSettled, useAuthStore } from "./auth";

// A backend whose first session write is slow: without ordering, a later
// write would land first and the slow one would overwrite it.
function slowFirstWriteBackend() {
  const stored: { value: unknown; done: Promise<unknown>[] } = { value: "nothing", done: [] };
  const write = (value: unknown) => {
    const delay = stored.done.length === 0 ? 30 : 0;
    const done = new Promise((resolve) =>
      setTimeout(() => {
        stored.value = value;
        resolve(null);
      }, delay),
    );
    stored.done.push(done);
    return done;
  };
  installFakeBridge({
    session_save: (args) => write(args.session),
    session_clear: () => write(null),
  });
  return stored;
}

beforeEach(() => useAuthStore.setState({ accessToken: null, refreshToken: null, user: null }));

describe("stored session writes", () => {
  it.each([
    {
      name: "two renewals",
      run: () => {
        useAuthStore.getState().setTokens({ accessToken: "A1", refreshToken: "R1" });
        useAuthStore.getState().setTokens({ accessToken: "A2", refreshToken: "R2" });
      },
      want: { accessToken: "A2", refreshToken: "R2" },
    },
    {
      name: "sign-in then sign-out",
      run: () => {
        useAuthStore.getState().setTokens({ accessToken: "A1", refreshToken: "R1" });
        useAuthStore.getState().clearAuth();
      },
      want: null,
    },
    {
      name: "sign-out then sign-in",
      run: () => {
        useAuthStore.getState().clearAuth();
        useAuthStore.getState().setTokens({ accessToken: "A3", refreshToken: "R3" });
      },
      want: { accessToken: "A3", refreshToken: "R3" },
    },
  ])("$name leaves the newest on disk", async ({ run, want }) => {
    const stored = slowFirstWriteBackend();
    run();
    await sessionWritesSettled();
    await Promise.all(stored.done);
    expect(stored.done).toHaveLength(2);
    expect(stored.value).toEqual(want);
  });

  it("a failing backend changes nothing for the page", async () => {
    installFakeBridge({});
    useAuthStore.getState().setTokens({ accessToken: "A", refreshToken: "R" });
    useAuthStore.getState().setUser({ email: "e" });
    expect(useAuthStore.getState()).toMatchObject({ accessToken: "A", refreshToken: "R", user: { email: "e" } });
    useAuthStore.getState().clearAuth();
    await sessionWritesSettled();
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
  });
});

describe("without a bridge", () => {
  it("signing out still empties the page", async () => {
    delete (window as { __VEXLO_IPC__?: unknown }).__VEXLO_IPC__;
    useAuthStore.setState({ accessToken: "A", refreshToken: "R", user: { email: "e" } });
    useAuthStore.getState().clearAuth();
    await sessionWritesSettled();
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
  });
});
