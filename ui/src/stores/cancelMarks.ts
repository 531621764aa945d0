// The platforms the user asked to cancel, shared by every card, the APK cards
// and the cancel dialog: a flow checks its platform's mark before any backend
// install work starts, and the backend's own flag stops work already running.
//
// The backend registers its flag only once its work has begun, so a cancel
// pressed in between finds nothing to set. Such a cancel is kept and sent
// again when the first progress event of that platform shows the work is
// running, so the user's cancel is never lost.

import { create } from "zustand";
import { cancelInstall } from "../lib/commands";
import { listenEvent } from "../lib/events";
import { cancellationError } from "../lib/ipc";

export interface CancelBackend {
  cancelInstall(platform: string): Promise<unknown>;
  listenProgress(handler: (platform: string) => void): Promise<unknown>;
}

export interface CancelMarksState {
  // Marked until the platform's next flow starts (clearCancelMark).
  marks: ReadonlySet<string>;
  // Marked platforms whose cancel found no backend flag yet.
  unsent: ReadonlySet<string>;
  // One abort per platform, for the flow's cloud calls under way: a cancel
  // gives them up at once instead of waiting for the cloud to answer.
  aborts: ReadonlyMap<string, AbortController>;
  mark: (platform: string) => void;
  setUnsent: (platform: string, unsent: boolean) => void;
  keepAbort: (platform: string, abort: AbortController) => void;
  clear: (platform: string) => void;
}

function withKey<T>(set: ReadonlySet<T>, key: T, present: boolean): ReadonlySet<T> {
  if (set.has(key) === present) return set;
  const next = new Set(set);
  if (present) next.add(key);
  else next.delete(key);
  return next;
}

export const useCancelMarksStore = create<CancelMarksState>()((set) => ({
  marks: new Set(),
  unsent: new Set(),
  aborts: new Map(),
  mark: (platform) => set((s) => ({ marks: withKey(s.marks, platform, true) })),
  setUnsent: (platform, unsent) => set((s) => ({ unsent: withKey(s.unsent, platform, unsent) })),
  keepAbort: (platform, abort) => set((s) => ({ aborts: new Map(s.aborts).set(platform, abort) })),
  clear: (platform) =>
    set((s) => {
      const aborts = new Map(s.aborts);
      aborts.delete(platform);
      return { marks: withKey(s.marks, platform, false), unsent: withKey(s.unsent, platform, false), aborts };
    }),
}));

const store = () => useCancelMarksStore.getState();

const CANCELLED = "cancelado pelo usuário";
const launcherBackend: CancelBackend = {
  cancelInstall,
  listenProgress: (handler) => listenEvent("download-progress", (event) => handler(event.payload.platform)),
};
let backend = launcherBackend;
let listening: Promise<unknown> | null = null;

// Tests put a scripted backend in place of the launcher's.
export function setCancelBackend(next: CancelBackend): void {
  backend = next;
  listening = null;
}

function onProgress(platform: string): void {
  if (!store().unsent.has(platform) || !store().marks.has(platform)) return;
  store().setUnsent(platform, false);
  backend.cancelInstall(platform).catch(() => {
    if (store().marks.has(platform)) store().setUnsent(platform, true);
  });
}

export async function requestCancel(platform: string): Promise<void> {
  const b = backend;
  store().mark(platform);
  store().aborts.get(platform)?.abort(cancellationError(CANCELLED));
  try {
    await b.cancelInstall(platform);
    store().setUnsent(platform, false);
  } catch {
    // Nothing of the platform runs in the backend yet: the mark stops the
    // flow at its next checkpoint, and the first progress event retries.
    if (!store().marks.has(platform)) return;
    store().setUnsent(platform, true);
    listening ??= b.listenProgress(onProgress).catch(() => {
      listening = null;
    });
  }
}

export function clearCancelMark(platform: string): void {
  store().clear(platform);
}

// Aborted when the platform's cancel is asked for (already aborted while the
// platform is marked), until the next clearCancelMark.
export function cancelSignal(platform: string): AbortSignal {
  let abort = store().aborts.get(platform);
  if (!abort) {
    abort = new AbortController();
    if (store().marks.has(platform)) abort.abort(cancellationError(CANCELLED));
    store().keepAbort(platform, abort);
  }
  return abort.signal;
}

export function isCancelMarked(platform: string): boolean {
  return store().marks.has(platform);
}

export function throwIfCancelled(platform: string): void {
  if (store().marks.has(platform)) throw cancellationError(CANCELLED);
}
