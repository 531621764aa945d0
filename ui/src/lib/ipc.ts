// The page's one way to the launcher. The launcher's window injects
// `window.__VEXLO_IPC__` before any page script runs, and only into its own
// page; shell operations ("plugin:opener|open_url") travel the same road.

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

// A failed call rejects with an Error whose message is the launcher's text,
// byte for byte, and whose `kind` names the failure ("cancelled", "io",
// "invalid_argument", ...). The page decides on the kind, never on the text.
export interface VexloIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent<unknown>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __VEXLO_IPC__?: VexloIpc;
  }
}

// The kind of a failure the user asked for: a cancel of the launcher's work,
// or of the page's own (a flow's cloud call given up, a call of a session
// that ended).
export const CANCELLED_KIND = "cancelled";

export interface KindedError extends Error {
  kind: string;
}

// An Error of the given kind, shaped as the bridge's rejections are.
export function kindedError(message: string, kind: string): KindedError {
  return Object.assign(new Error(message), { kind });
}

export function cancellationError(message: string): KindedError {
  return kindedError(message, CANCELLED_KIND);
}

// The kind of any failure the page meets; undefined when it carries none.
export function errorKind(error: unknown): string | undefined {
  if (error === null || typeof error !== "object") return undefined;
  const kind = (error as { kind?: unknown }).kind;
  return typeof kind === "string" ? kind : undefined;
}

export const BRIDGE_MISSING = "ponte com o launcher indisponível";

export function ipc(): VexloIpc {
  const bridge = typeof window === "undefined" ? undefined : window.__VEXLO_IPC__;
  // Shaped as the bridge's own rejections.
  if (!bridge) throw kindedError(BRIDGE_MISSING, "bridge_unavailable");
  return bridge;
}
