// The page's window as the tests reach into it: the bridge the launcher's
// shell puts there, and what a test keeps on it between two evaluations.
export interface PageIpc {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (event: unknown) => void): Promise<unknown>;
  _event(event: string, payload: unknown): void;
}

export type PageWindow = Window & { __VEXLO_IPC__?: PageIpc; __seen?: unknown[] };
