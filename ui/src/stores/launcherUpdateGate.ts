import { create } from "zustand";

// The gate of the launcher's own update: raised when the cloud answers 426,
// this launcher is too old to talk to it and must be updated first.
// Nothing lowers it again; only a restart (after updating) does.
export interface LauncherUpdateGateState {
  mustUpdate: boolean;
  requireUpdate: () => void;
}

export const useLauncherUpdateGateStore = create<LauncherUpdateGateState>()((set) => ({
  mustUpdate: false,
  requireUpdate: () => set({ mustUpdate: true }),
}));

export type LauncherUpdateGateStore = typeof useLauncherUpdateGateStore;
