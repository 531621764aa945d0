// The records the card and the install flow read, as the backend and the cloud
// send them.

export interface RunningProcess {
  pid: number;
  startedAt: string;
  url: string | null;
}

export interface DownloadInfo {
  version: string;
  sizeBytes: number;
  url: string;
  sha256: string;
  signature: string | null;
  installSteps?: unknown[];
}

export type InstallStatus = "succeeded" | "rolled_back" | "failed" | "cancelled";

export interface InstallOutcome {
  status: InstallStatus;
  failedStep: string | null;
  error: string | null;
  backupId: string | null;
  recovery: string[];
}

export interface DownloadProgress {
  platform: string;
  downloaded: number;
  total: number | null;
}

export const cancelledOutcome: InstallOutcome = {
  status: "cancelled",
  failedStep: null,
  error: null,
  backupId: null,
  recovery: [],
};

export const succeededOutcome: InstallOutcome = {
  status: "succeeded",
  failedStep: null,
  error: null,
  backupId: null,
  recovery: [],
};
