// The platforms the user asked to cancel, shared by every card, the APK cards
// and the cancel dialog: a flow checks its platform's mark before any backend
// install work starts, and the backend's own flag stops work already running.
//
// The backend registers its flag only once its work has begun, so a cancel
// pressed in between finds nothing to set. Such a cancel is kept and sent
// again when the first progress event of that platform shows the work is
// running, so the user's cancel is never lost.

export interface CancelBackend {
  cancelInstall(platform: string): Promise<unknown>;
  listenProgress(handler: (platform: string) => void): Promise<unknown>;
}

const marks = new Set<string>();
const unsent = new Set<string>();
let backend: CancelBackend | null = null;
let listening: Promise<unknown> | null = null;

// Called once by the page (and by tests) before the first cancel.
export function setCancelBackend(next: CancelBackend): void {
  backend = next;
  listening = null;
}

function needBackend(): CancelBackend {
  if (!backend) throw new Error("cancel backend not set");
  return backend;
}

function onProgress(platform: string): void {
  if (!unsent.has(platform) || !marks.has(platform)) return;
  unsent.delete(platform);
  needBackend()
    .cancelInstall(platform)
    .catch(() => {
      if (marks.has(platform)) unsent.add(platform);
    });
}

export async function requestCancel(platform: string): Promise<void> {
  const b = needBackend();
  marks.add(platform);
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
}

export function isCancelMarked(platform: string): boolean {
  return marks.has(platform);
}

export function throwIfCancelled(platform: string): void {
  if (marks.has(platform)) throw new Error("cancelado pelo usuário");
}
