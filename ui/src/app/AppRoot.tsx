import { useEffect, useRef } from "react";
import { LoginScreen } from "../features/auth/LoginScreen";
import { useRestoreSession } from "../features/auth/restoreSession";
import { UpdateRequiredScreen } from "../features/launcher-update/UpdateRequiredScreen";
import { MainScreen } from "../features/main/MainScreen";
import { useAuthStore } from "../stores/auth";
import { useUpdateGateStore } from "../stores/updateGate";
import { OpeningScreen } from "./OpeningScreen";

function CurrentScreen() {
  const { isRestoring } = useRestoreSession();
  const user = useAuthStore((s) => s.user);
  const mustUpdate = useUpdateGateStore((s) => s.mustUpdate);
  if (mustUpdate) return <UpdateRequiredScreen />;
  if (isRestoring) return <OpeningScreen />;
  if (user !== null) return <MainScreen />;
  return <LoginScreen />;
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
  return (
    <div className="wash-copper h-full bg-base text-cream">
      <CurrentScreen />
    </div>
  );
}
