import { useQueryClient } from "@tanstack/react-query";
import { Suspense, useEffect, useRef, type ReactNode } from "react";
import { ScreenErrorBoundary } from "../components/ScreenErrorBoundary";
import { RunningInstalls } from "../features/apps/RunningInstalls";
import { LoginScreen } from "../features/auth/LoginScreen";
import { useRestoreSession } from "../features/auth/restoreSession";
import { DriverEnsureListener } from "../features/drivers/DriverEnsureListener";
import { UpdateRequiredScreen } from "../features/launcher-update/UpdateRequiredScreen";
import { cloudQueryRoots } from "../lib/queryKeys";
import { lazyPart } from "../lib/lazyParts";
import { useAuthStore } from "../stores/auth";
import { useLauncherUpdateGateStore } from "../stores/launcherUpdateGate";
import { OpeningScreen } from "./OpeningScreen";

// The main screen is never the first one drawn (the opening screen is): it
// comes in a chunk of its own. The required-update screen may replace the
// opening one at any moment, so it stays in the first script.
const MainScreen = lazyPart(() => import("./MainScreen").then((m) => m.MainScreen));

// When a session ends (sign-out, or a renewal that failed), the cloud
// queries still under way are cancelled and every cached cloud answer is
// dropped: the next account starts from nothing of the last one's.
function useDropCloudDataOnSessionChange() {
  const client = useQueryClient();
  useEffect(
    () =>
      useAuthStore.subscribe((state, before) => {
        if (state.generation === before.generation) return;
        const predicate = ({ queryKey }: { queryKey: readonly unknown[] }) => cloudQueryRoots.some((root) => queryKey[0] === root[0]);
        void client.cancelQueries({ predicate });
        client.removeQueries({ predicate });
      }),
    [client],
  );
}

function Screen({ name, children }: { name: string; children: ReactNode }) {
  const client = useQueryClient();
  const signedIn = useAuthStore((s) => s.user !== null);
  return (
    <ScreenErrorBoundary
      key={name}
      onRetry={() => void client.resetQueries()}
      onSignOut={signedIn ? () => useAuthStore.getState().clearAuth() : undefined}
    >
      {/* While a screen's chunk still loads, the opening screen stays. */}
      <Suspense fallback={<OpeningScreen />}>{children}</Suspense>
    </ScreenErrorBoundary>
  );
}

function CurrentScreen() {
  const { isRestoring } = useRestoreSession();
  const user = useAuthStore((s) => s.user);
  const mustUpdate = useLauncherUpdateGateStore((s) => s.mustUpdate);
  if (mustUpdate) {
    return (
      <Screen name="update-required">
        <UpdateRequiredScreen runningInstalls={<RunningInstalls />} />
      </Screen>
    );
  }
  if (isRestoring) return <OpeningScreen />;
  if (user !== null) {
    return (
      <Screen name="main">
        <MainScreen />
      </Screen>
    );
  }
  return (
    <Screen name="login">
      <LoginScreen />
    </Screen>
  );
}

// Calls back once the first screen is on the display.
function usePainted(onPainted: (() => void) | undefined) {
  const reported = useRef(false);
  useEffect(() => {
    if (!onPainted || reported.current) return;
    reported.current = true;
    // Two frames: the first is drawn before the second one's callback runs.
    requestAnimationFrame(() => requestAnimationFrame(onPainted));
  }, [onPainted]);
}

export function AppRoot({ onPainted }: { onPainted?: () => void } = {}) {
  usePainted(onPainted);
  useDropCloudDataOnSessionChange();
  return (
    <div className="wash-copper h-full bg-base text-cream">
      <DriverEnsureListener />
      <CurrentScreen />
    </div>
  );
}
