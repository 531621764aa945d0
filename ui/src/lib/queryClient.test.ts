import { onlineManager } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, CloudSessionChangedError } from "./cloud";
import { createQueryClient, retryDelay, shouldRetry } from "./queryClient";
import { localStateKey } from "./queryKeys";

describe("retry rule", () => {
  it.each([
    { failures: 0, error: new TypeError("fetch failed"), want: true },
    { failures: 1, error: new TypeError("fetch failed"), want: true },
    { failures: 2, error: new TypeError("fetch failed"), want: false },
    { failures: 0, error: "LOCALAPPDATA não está definida", want: true },
    { failures: 2, error: "LOCALAPPDATA não está definida", want: false },
    { failures: 0, error: new ApiError(500, null), want: true },
    { failures: 1, error: new ApiError(503, null), want: true },
    { failures: 2, error: new ApiError(503, null), want: false },
    { failures: 0, error: new ApiError(499, null), want: false },
    { failures: 0, error: new ApiError(404, null), want: false },
    { failures: 0, error: new ApiError(401, null, "sessão expirada"), want: false },
    { failures: 0, error: new ApiError(426, null), want: false },
    { failures: 0, error: new CloudSessionChangedError(), want: false },
  ])("after $failures failures, $error -> $want", ({ failures, error, want }) => {
    expect(shouldRetry(failures, error)).toBe(want);
  });

  it.each([
    { failures: 0, want: 1000 },
    { failures: 1, want: 2000 },
    { failures: 5, want: 30000 },
  ])("waits $want ms after $failures earlier failures", ({ failures, want }) => {
    expect(retryDelay(failures)).toBe(want);
  });
});

describe("queries", () => {
  afterEach(() => vi.useRealTimers());

  // Attempts of one query that always fails with the given error, and when they ran.
  async function attemptsFor(error: unknown): Promise<number[]> {
    vi.useFakeTimers();
    const client = createQueryClient();
    const times: number[] = [];
    const start = Date.now();
    const done = client
      .fetchQuery({
        queryKey: ["q"],
        queryFn: () => {
          times.push(Date.now() - start);
          return Promise.reject(error);
        },
      })
      .catch(() => undefined);
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    return times;
  }

  it.each([
    { error: new ApiError(503, null), want: [0, 1000, 3000] },
    { error: new TypeError("fetch failed"), want: [0, 1000, 3000] },
    { error: "erro de arquivo: disco cheio", want: [0, 1000, 3000] },
    { error: new ApiError(404, { code: "NOT_FOUND" }), want: [0] },
  ])("$error is tried at $want ms", async ({ error, want }) => {
    expect(await attemptsFor(error)).toEqual(want);
  });
});

describe("network state", () => {
  afterEach(() => onlineManager.setOnline(true));

  // The backend is on this machine: a web view that reports no network must
  // not hold its commands back.
  it("queries and mutations run while the web view reports no network", async () => {
    onlineManager.setOnline(false);
    const client = createQueryClient();
    const ran: string[] = [];
    await client.fetchQuery({
      queryKey: localStateKey,
      queryFn: async () => {
        ran.push("query");
        return null;
      },
    });
    const mutation = client.getMutationCache().build(client, { mutationFn: async () => void ran.push("mutation") });
    await mutation.execute(undefined);
    expect(ran).toEqual(["query", "mutation"]);
  });
});
