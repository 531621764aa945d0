import { ipc, type BackendEvent, type UnlistenFn } from "./ipc";

export type { BackendEvent, UnlistenFn };

// Payload of "download-progress", sent after every chunk a download writes.
export interface DownloadProgress {
  platform: string;
  downloaded: number;
  total: number | null;
}

// Payload of "driver:ensure": the connector asked for a driver not installed yet.
export interface DriverEnsureRequest {
  package: string;
  target: string;
}

export interface EventPayloads {
  "download-progress": DownloadProgress;
  "driver:ensure": DriverEnsureRequest;
}

// Registers the handler for a backend event; resolves to the operation that
// drops it again.
export async function listenEvent<K extends keyof EventPayloads>(
  event: K,
  handler: (event: BackendEvent<EventPayloads[K]>) => void,
): Promise<UnlistenFn> {
  return ipc().listen(event, handler as (event: BackendEvent<unknown>) => void);
}
