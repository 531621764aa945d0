import type { InstallOutcome } from "../lib/commands";

export type { InstallOutcome } from "../lib/commands";
export type { DownloadProgress } from "../lib/events";

// The cloud's answer on where a release's artifact is and how to check it.
export interface DownloadInfo {
  version: string;
  sizeBytes: number;
  url: string;
  sha256: string;
  signature: string | null;
  installSteps?: import("../lib/commands").InstallStep[];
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
