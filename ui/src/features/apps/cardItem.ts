import type { RunningProcess } from "./types";

// The merged catalog item as a card reads it.
export interface CardItem {
  platform: string;
  displayName?: string | null;
  delivery: string;
  latestVersion: string | null;
  releaseId: string | null;
  notes: string | null;
  installedVersion?: string;
  updateAvailable?: boolean;
  running?: RunningProcess | null;
  isRuntime?: boolean;
}
