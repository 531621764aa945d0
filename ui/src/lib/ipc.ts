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
// byte for byte, and whose `kind` names the failure, one of ERROR_KINDS. The
// page decides on the kind, never on the text.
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

// Every kind a failure can carry: the launcher's errors, "failed" for any text
// of its own, the command layer's refusals and the page's own when the bridge
// is missing. The launcher's list of kinds is the same list, in this order.
export const ERROR_KINDS = [
  "io",
  "checksum_mismatch",
  "bad_signature",
  "script_rejected",
  "invalid_app_name",
  "healthcheck_not_loopback",
  "step_failed",
  "cancelled",
  "failed",
  "invalid_argument",
  "unknown_command",
  "not_allowed",
  "panic",
  "not_started",
  "bridge_unavailable",
] as const;

export type ErrorKind = (typeof ERROR_KINDS)[number];

export interface KindedError extends Error {
  kind: ErrorKind;
}

// An Error of the given kind, shaped as the bridge's rejections are.
export function kindedError(message: string, kind: ErrorKind): KindedError {
  return Object.assign(new Error(message), { kind });
}

export function cancellationError(message: string): KindedError {
  return kindedError(message, CANCELLED_KIND);
}

function isErrorKind(kind: unknown): kind is ErrorKind {
  return typeof kind === "string" && (ERROR_KINDS as readonly string[]).includes(kind);
}

// The kind of any failure the page meets; undefined when it carries none of
// the known kinds.
export function errorKind(error: unknown): ErrorKind | undefined {
  if (error === null || typeof error !== "object") return undefined;
  const kind = (error as { kind?: unknown }).kind;
  return isErrorKind(kind) ? kind : undefined;
}

export const BRIDGE_MISSING = "ponte com o launcher indisponível";

export function ipc(): VexloIpc {
  const bridge = typeof window === "undefined" ? undefined : window.__VEXLO_IPC__;
  // Shaped as the bridge's own rejections.
  if (!bridge) throw kindedError(BRIDGE_MISSING, "bridge_unavailable");
  return bridge;
}
