// The page's only way to the backend. The launcher's window injects
// `window.__VEXLO_IPC__` before any page script runs; it exists only for the
// launcher's own page (app://localhost), never for a page from elsewhere.

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

type UnlistenFn = () => void;

interface VexloIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent<unknown>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __VEXLO_IPC__?: VexloIpc;
  }
}

function ipc(): VexloIpc {
  const bridge = window.__VEXLO_IPC__;
  if (!bridge) throw "ponte com o launcher indisponível";
  return bridge;
}

// Resolves with the command's JSON result; rejects with its error text.
export async function invokeCommand<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await ipc().invoke(cmd, args)) as T;
}

// Resolves to the operation that drops the handler again.
export async function listenEvent<T>(event: string, handler: (event: BackendEvent<T>) => void): Promise<UnlistenFn> {
  return ipc().listen(event, handler as (event: BackendEvent<unknown>) => void);
}

// Writes one line to the launcher's log; never rejects.
export async function logLine(line: string): Promise<void> {
  try {
    await invokeCommand<null>("log_line", { line });
  } catch {
    // the log is best effort
  }
}
