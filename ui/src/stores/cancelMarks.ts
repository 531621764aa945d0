// The platforms the user asked to cancel, shared by every card, the APK cards
// and the cancel dialog: a flow checks its platform's mark before any backend
// install work starts, and the backend's own flag stops work already running.
//
// The backend registers its flag only once its work has begun, so a cancel
// pressed in between finds nothing to set. Such a cancel is kept and sent
// again when the first progress event of that platform shows the work is
// running, so the user's cancel is never lost.

import { cancelInstall } from "../lib/commands";
import { listenEvent } from "../lib/events";

export interface CancelBackend {
  cancelInstall(platform: string): Promise<unknown>;
  listenProgress(handler: (platform: string) => void): Promise<unknown>;
}

const CANCELLED = "cancelado pelo usuário";
const marks = new Set<string>();
const unsent = new Set<string>();
// One abort per platform, for the flow's cloud calls under way: a cancel
// gives them up at once instead of waiting for the cloud to answer.
const aborts = new Map<string, AbortController>();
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
  if (!unsent.has(platform) || !marks.has(platform)) return;
  unsent.delete(platform);
  backend
    .cancelInstall(platform)
    .catch(() => {
      if (marks.has(platform)) unsent.add(platform);
    });
}

export async function requestCancel(platform: string): Promise<void> {
  const b = backend;
  marks.add(platform);
  aborts.get(platform)?.abort(new Error(CANCELLED));
  try {
    await b.cancelInstall(platform);
    unsent.delete(platform);
  } catch {
    // Nothing of the platform runs in the backend yet: the mark stops the
    // flow at its next checkpoint, and the first progress event retries.
    if (!marks.has(platform)) return;
    unsent.add(platform);
    listening ??= b.listenProgress(onProgress).catch(() => {
      listening = null;
    });
  }
}

export function clearCancelMark(platform: string): void {
  marks.delete(platform);
  unsent.delete(platform);
  aborts.delete(platform);
}

// Aborted when the platform's cancel is asked for (already aborted while the
// platform is marked), until the next clearCancelMark.
export function cancelSignal(platform: string): AbortSignal {
  let abort = aborts.get(platform);
  if (!abort) {
    abort = new AbortController();
    if (marks.has(platform)) abort.abort(new Error(CANCELLED));
    aborts.set(platform, abort);
  }
  return abort.signal;
}

export function isCancelMarked(platform: string): boolean {
  return marks.has(platform);
}

export function throwIfCancelled(platform: string): void {
  if (marks.has(platform)) throw new Error(CANCELLED);
}
