import { create } from "zustand";

// Raised when the cloud answers 426: this launcher is too old to talk to it.
// Nothing lowers it again; only a restart (after updating) does.
export interface UpdateGateState {
  mustUpdate: boolean;
  requireUpdate: () => void;
}

export const useUpdateGateStore = create<UpdateGateState>()((set) => ({
  mustUpdate: false,
  requireUpdate: () => set({ mustUpdate: true }),
}));

export type UpdateGateStore = typeof useUpdateGateStore;
