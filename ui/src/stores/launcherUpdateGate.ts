import { create } from "zustand";

// The gate of the launcher's own update: raised when the cloud answers 426,
// this launcher is too old to talk to it and must be updated first.
// Nothing lowers it again; only a restart (after updating) does.
// Beside it, whether an update of the launcher runs now: it ends by replacing
// the program and restarting it, which would cut an app install started
// meanwhile, so none starts until it is over.
export interface LauncherUpdateGateState {
  mustUpdate: boolean;
  requireUpdate: () => void;
  isUpdating: boolean;
  setUpdating: (updating: boolean) => void;
}

export const useLauncherUpdateGateStore = create<LauncherUpdateGateState>()((set) => ({
  mustUpdate: false,
  requireUpdate: () => set({ mustUpdate: true }),
  isUpdating: false,
  setUpdating: (updating) => set({ isUpdating: updating }),
}));

// Why an install does not start while the launcher updates itself; the
// launcher answers the same text when it refuses one.
export const LAUNCHER_UPDATING = "o launcher está se atualizando; instale depois que ele reabrir";

export function isLauncherUpdating(): boolean {
  return useLauncherUpdateGateStore.getState().isUpdating;
}
