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
  // The number of the current session: it grows at every sign-out, so work
  // started for one account can tell, when it ends, that another session (or
  // none) is current now and keep its result out of it.
  generation: number;
  // Stores the pair and saves it as the stored session; with `from`, only
  // when that session is still the current one. Answers whether it stored.
  setTokens: (tokens: Session, from?: number) => boolean;
  // Stores the pair as it came from the stored session, without saving; with
  // `from`, only when that session is still the current one.
  restoreTokens: (tokens: Session, from?: number) => boolean;
  // Stores the user; with `from`, only when that session is still current.
  setUser: (user: CloudUser, from?: number) => boolean;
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

export const useAuthStore = create<AuthState>()((set, get) => {
  const isCurrent = (from: number | undefined) => from === undefined || from === get().generation;
  return {
    accessToken: null,
    refreshToken: null,
    user: null,
    generation: 0,
    setTokens: ({ accessToken, refreshToken }, from) => {
      if (!isCurrent(from)) return false;
      set({ accessToken, refreshToken });
      void queueSessionWrite(() => sessionSave({ accessToken, refreshToken }));
      return true;
    },
    restoreTokens: ({ accessToken, refreshToken }, from) => {
      if (!isCurrent(from)) return false;
      set({ accessToken, refreshToken });
      return true;
    },
    setUser: (user, from) => {
      if (!isCurrent(from)) return false;
      set({ user });
      return true;
    },
    clearAuth: () => {
      set((s) => ({ accessToken: null, refreshToken: null, user: null, generation: s.generation + 1 }));
      void queueSessionWrite(() => sessionClear());
    },
    dropTokens: () => set((s) => ({ accessToken: null, refreshToken: null, user: null, generation: s.generation + 1 })),
  };
});

// The number of the session now current.
export function currentSession(): number {
  return useAuthStore.getState().generation;
}
