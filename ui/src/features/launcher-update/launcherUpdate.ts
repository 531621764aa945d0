// The launcher's update of itself as both screens see it: the background
// check, whether an app install holds it back, the run (download, stop the
// apps, install, restart) and its start on its own once the cloud has refused
// this version.
import { useIsMutating, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { errorText, logLine, startApp, stopAllApps } from "../../lib/commands";
import { isInstallRunning } from "../../lib/queryClient";
import { FAST_POLL_MS, SLOW_POLL_MS } from "../../lib/settings";
import {
  checkLauncherUpdate,
  downloadLauncherUpdate,
  installLauncherUpdate,
  restartLauncher,
  type LauncherUpdate,
} from "../../lib/shell";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { installRoot, launcherUpdateKey } from "../../lib/queryKeys";

// The check never fails: a failure is logged and counts as no update.
export async function fetchLauncherUpdate(): Promise<LauncherUpdate | null> {
  try {
    const update = await checkLauncherUpdate();
    if (update) {
      await logLine(`launcher-update: versão ${update.version} disponível`);
      return update;
    }
    await logLine("launcher-update: em dia");
    return null;
  } catch (error) {
    await logLine(`launcher-update FALHOU: ${errorText(error)}`);
    return null;
  }
}

// No polling once an update is known; every minute while the update is
// required, else every half hour.
export function launcherUpdateInterval(known: boolean, mustUpdate: boolean): number | false {
  if (known) return false;
  return mustUpdate ? FAST_POLL_MS : SLOW_POLL_MS;
}

export function stoppedLine(ids: string[]): string {
  return `launcher-update: parados para atualizar — ${ids.length > 0 ? ids.join(", ") : "nada rodando"}`;
}

let running: Promise<void> | null = null;

// Whatever step fails, the launcher log says why, and the apps stopped only so
// the program could be replaced go back up (the backend has lifted its pause).
async function runUpdate(update: LauncherUpdate): Promise<void> {
  let stopped: string[] = [];
  try {
    const bytesRid = await downloadLauncherUpdate(update);
    await logLine(`launcher-update: ${update.version} baixada`);
    stopped = await stopAllApps();
    await logLine(stoppedLine(stopped));
    await installLauncherUpdate(update, bytesRid);
    await restartLauncher();
  } catch (error) {
    await logLine(`launcher-update FALHOU: ${errorText(error)}`);
    for (const platform of stopped) {
      try {
        await startApp(platform);
      } catch {
        // the watchdog keeps trying for the apps that should run
      }
    }
    throw error;
  }
}

// Download, stop every app, install, restart; a failing step ends the run.
// While one run goes on, a second call joins it instead of starting another,
// and no app install starts (the restart would cut it).
export function applyLauncherUpdate(update: LauncherUpdate): Promise<void> {
  if (running) return running;
  const gate = useLauncherUpdateGateStore.getState();
  gate.setUpdating(true);
  const run = runUpdate(update).finally(() => {
    running = null;
    gate.setUpdating(false);
  });
  running = run;
  return run;
}

export interface LauncherUpdateState {
  update: LauncherUpdate | null;
  mustUpdate: boolean;
  isInstalling: boolean;
  isBlocked: boolean;
  error: unknown;
  install: () => void;
  // Forgets the last failure.
  dismissError: () => void;
}

export interface AutoStartParts {
  mustUpdate: boolean;
  hasUpdate: boolean;
  isBlocked: boolean;
  runIdle: boolean;
}

// The required update starts on its own once, when nothing holds it back.
export function shouldAutoStart({ mustUpdate, hasUpdate, isBlocked, runIdle }: AutoStartParts): boolean {
  return mustUpdate && hasUpdate && !isBlocked && runIdle;
}

export function useLauncherUpdate(): LauncherUpdateState {
  const client = useQueryClient();
  const mustUpdate = useLauncherUpdateGateStore((s) => s.mustUpdate);
  const query = useQuery({
    queryKey: launcherUpdateKey,
    queryFn: fetchLauncherUpdate,
    refetchInterval: (q) => launcherUpdateInterval(Boolean(q.state.data), mustUpdate),
    refetchIntervalInBackground: true,
    staleTime: SLOW_POLL_MS,
  });
  const update = query.data ?? null;
  const isBlocked = useIsMutating({ mutationKey: installRoot }) > 0;
  // No key: the run never counts as an app install.
  const run = useMutation({ mutationFn: applyLauncherUpdate });
  const { mutate, isIdle, reset } = run;

  // The cache is asked at the moment of the call, so an install that began
  // since the last drawing still holds the update back.
  const install = useCallback(() => {
    if (update && !isInstallRunning(client)) mutate(update);
  }, [client, mutate, update]);

  useEffect(() => {
    if (shouldAutoStart({ mustUpdate, hasUpdate: update !== null, isBlocked, runIdle: isIdle }) && update) {
      if (!isInstallRunning(client)) mutate(update);
    }
  }, [client, isBlocked, isIdle, mustUpdate, mutate, update]);

  return {
    update,
    mustUpdate,
    isInstalling: run.isPending,
    isBlocked,
    error: run.error ?? null,
    install,
    dismissError: reset,
  };
}
