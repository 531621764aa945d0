// The page's one way to the launcher. The launcher's window injects
// `window.__VEXLO_IPC__` before any page script runs, and only into its own
// page; shell operations ("plugin:opener|open_url") travel the same road.

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

export interface VexloIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent<unknown>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __VEXLO_IPC__?: VexloIpc;
  }
}

export const BRIDGE_MISSING = "ponte com o launcher indisponível";

export function ipc(): VexloIpc {
  const bridge = typeof window === "undefined" ? undefined : window.__VEXLO_IPC__;
  // Rejections from the backend are plain texts; keep that shape here too.
  if (!bridge) throw BRIDGE_MISSING;
  return bridge;
}
