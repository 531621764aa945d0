import { beforeEach, describe, expect, it } from "vitest";
import { clearCancelMark, isCancelMarked, requestCancel, setCancelBackend, throwIfCancelled } from "./cancelMarks";

// A backend whose cancel flag for a platform exists only once "registered",
// as the real one registers it when its work begins.
function backend() {
  const registered = new Set<string>();
  const cancelled: string[] = [];
  const attempts: string[] = [];
  let emit: ((platform: string) => void) | null = null;
  let listens = 0;
  setCancelBackend({
    async cancelInstall(platform) {
      attempts.push(platform);
      if (!registered.has(platform)) throw `nenhuma instalação de ${platform} em andamento`;
      cancelled.push(platform);
      return null;
    },
    async listenProgress(handler) {
      listens++;
      emit = handler;
      return () => {};
    },
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return {
    registered,
    cancelled,
    attempts,
    listens: () => listens,
    async progress(platform: string) {
      emit?.(platform);
      await flush();
    },
    flush,
  };
}

const P = "vexlo-edge";

beforeEach(() => {
  clearCancelMark(P);
  clearCancelMark("vexlo-menu");
});

describe("cancel marks", () => {
  it("marks the platform until the next clear; the checkpoint throws while marked", async () => {
    backend();
    expect(() => throwIfCancelled(P)).not.toThrow();
    await requestCancel(P);
    expect(isCancelMarked(P)).toBe(true);
    expect(() => throwIfCancelled(P)).toThrow("cancelado pelo usuário");
    expect(() => throwIfCancelled("vexlo-menu")).not.toThrow();
    clearCancelMark(P);
    expect(() => throwIfCancelled(P)).not.toThrow();
  });

  it.each([
    ["flag already registered: sent once", true, [], [P], [P]],
    ["flag registered later: sent again at its first progress event", false, ["vexlo-menu", P, P], [P, P], [P]],
  ])("%s", async (_name, registeredFirst, events, attempts, cancelled) => {
    const b = backend();
    if (registeredFirst) b.registered.add(P);
    await requestCancel(P);
    b.registered.add(P);
    for (const platform of events) await b.progress(platform);
    expect(b.attempts).toEqual(attempts);
    expect(b.cancelled).toEqual(cancelled);
  });

  it("a failed re-send is tried again at the next event", async () => {
    const b = backend();
    await requestCancel(P);
    await b.progress(P);
    b.registered.add(P);
    await b.progress(P);
    await b.progress(P);
    expect(b.attempts).toEqual([P, P, P]);
    expect(b.cancelled).toEqual([P]);
  });

  it("a cleared mark is not sent again (a new install started)", async () => {
    const b = backend();
    await requestCancel(P);
    clearCancelMark(P);
    b.registered.add(P);
    await b.progress(P);
    expect(b.attempts).toEqual([P]);
    expect(b.cancelled).toEqual([]);
  });

  it("listens for progress once, whatever the number of unsent cancels", async () => {
    const b = backend();
    await requestCancel(P);
    await requestCancel("vexlo-menu");
    await requestCancel(P);
    expect(b.listens()).toBe(1);
  });
});
