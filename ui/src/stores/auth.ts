import { create } from "zustand";
import { sessionClear, sessionSave, type Session } from "../lib/commands";

// The user the cloud's /auth/me answers; the page reads `email` and `name`.
export interface CloudUser {
  email?: string | null;
  name?: string | null;
  [key: string]: unknown;
}

export interface AuthState {
  accessToken: string | null;
  refreshToken: string | null;
  user: CloudUser | null;
  // Stores the pair and saves it as the stored session.
  setTokens: (tokens: Session) => void;
  // Stores the pair as it came from the stored session, without saving.
  restoreTokens: (tokens: Session) => void;
  setUser: (user: CloudUser) => void;
  // Signs out: empties tokens and user and deletes the stored session.
  clearAuth: () => void;
  // Signs this page out but keeps the stored session: for failures that do
  // not prove the session bad (no network, a server fault), so the next start
  // can still restore it.
  dropTokens: () => void;
}

// Saves and deletions of the stored session run one after another in the
// order the page asked for them: the backend runs commands concurrently, so
// two unordered writes could leave an older token pair (or a deleted session)
// on disk after a newer one was written.
let sessionWrites: Promise<unknown> = Promise.resolve();

function queueSessionWrite(write: () => Promise<unknown>): Promise<void> {
  const next = sessionWrites.then(write).then(
    () => undefined,
    () => undefined, // the page's state changes all the same; the next start may ask to sign in
  );
  sessionWrites = next;
  return next;
}

// Resolves once every session write asked for so far has finished.
export function sessionWritesSettled(): Promise<void> {
  return sessionWrites.then(() => undefined);
}

export const useAuthStore = create<AuthState>()((set) => ({
  accessToken: null,
  refreshToken: null,
  user: null,
  setTokens: ({ accessToken, refreshToken }) => {
    set({ accessToken, refreshToken });
    void queueSessionWrite(() => sessionSave({ accessToken, refreshToken }));
  },
  restoreTokens: ({ accessToken, refreshToken }) => set({ accessToken, refreshToken }),
  setUser: (user) => set({ user }),
  clearAuth: () => {
    set({ accessToken: null, refreshToken: null, user: null });
    void queueSessionWrite(() => sessionClear());
  },
  dropTokens: () => set({ accessToken: null, refreshToken: null, user: null }),
}));

export type AuthStore = typeof useAuthStore;
