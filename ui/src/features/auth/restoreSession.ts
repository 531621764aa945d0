import { useEffect, useState } from "react";
import { ApiError, SESSION_EXPIRED } from "../../lib/cloud";
import { errorText, sessionLoad } from "../../lib/commands";
import { currentSession, useAuthStore } from "../../stores/auth";
import { fetchCurrentUser } from "./authApi";

// Whether a failed restore proves the stored session bad. Only the cloud's
// refusal of the tokens does (or a stored text the backend cannot read); no
// network, a server fault or a refused launcher version say nothing about
// the session, and deleting it would force a new sign-in for no reason.
export function isDefiniteRefusal(error: unknown): boolean {
  if (error instanceof ApiError) {
    if (error.sessionKept) return false;
    return error.status === 400 || error.status === 401 || error.status === 403;
  }
  return errorText(error).startsWith("sessão ilegível");
}

export interface RestoreHooks {
  // False once the caller has gone away: its state is then left alone.
  isCurrent: () => boolean;
}

// Signs in from the stored session, if there is one. Never throws. What it
// learns is kept only while the session it started from is still current: a
// sign-out meanwhile wins.
export async function runSessionRestore({ isCurrent }: RestoreHooks): Promise<void> {
  const from = currentSession();
  try {
    const stored = await sessionLoad();
    if (!stored) return;
    if (!useAuthStore.getState().restoreTokens(stored, from)) return;
    const user = await fetchCurrentUser();
    if (isCurrent()) useAuthStore.getState().setUser(user, from);
  } catch (error) {
    if (from !== currentSession()) return; // signed out (or in anew) meanwhile
    // A refused renewal has already signed out and deleted the stored session.
    const signedOutAlready = error instanceof ApiError && error.message === SESSION_EXPIRED;
    if (isDefiniteRefusal(error)) {
      if (!signedOutAlready) useAuthStore.getState().clearAuth();
    } else {
      useAuthStore.getState().dropTokens();
    }
  }
}

// Starts the restore once, when the root is first mounted; gives `isRestoring`.
export function useRestoreSession(): { isRestoring: boolean } {
  const [isRestoring, setRestoring] = useState(true);
  useEffect(() => {
    let current = true;
    void runSessionRestore({ isCurrent: () => current }).finally(() => {
      if (current) setRestoring(false);
    });
    return () => {
      current = false;
    };
  }, []);
  return { isRestoring };
}
