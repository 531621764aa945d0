// The queries every card reads: the account's catalog from the cloud and this
// machine's local state from the backend, plus the per-branch heartbeat.
import { useIsFetching, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { cloudRequest, cloudRoutes } from "../lib/cloud";
import { isCatalog } from "../lib/cloudShapes";
import { localState, setBranch, type LocalState } from "../lib/commands";
import { APP_VERSION, SLOW_POLL_MS } from "../lib/settings";
import { catalogKey, catalogRoot, heartbeatKey, heartbeatRoot, launcherUpdateKey, localStateKey } from "../lib/queryKeys";
import { useAuthStore } from "../stores/auth";
import type { CatalogGroup } from "./platforms";

export const LOCAL_STATE_POLL_MS = 5_000;

export function fetchCatalog(): Promise<CatalogGroup[]> {
  return cloudRequest<CatalogGroup[]>(cloudRoutes.catalog, { shape: isCatalog });
}

// Whether an account is signed in: a screen still drawn for a moment after
// "Sair" must not ask the cloud for the next session's answers.
const useSignedIn = () => useAuthStore((s) => s.accessToken !== null);

export function useCatalogQuery() {
  const session = useAuthStore((s) => s.generation);
  const signedIn = useSignedIn();
  return useQuery({
    queryKey: catalogKey(session),
    queryFn: fetchCatalog,
    enabled: signedIn,
    refetchInterval: SLOW_POLL_MS,
    refetchIntervalInBackground: true,
    staleTime: SLOW_POLL_MS,
  });
}

export function useLocalStateQuery() {
  return useQuery({
    queryKey: localStateKey,
    queryFn: () => localState(),
    refetchInterval: LOCAL_STATE_POLL_MS,
  });
}

// What the cards draw of the local state: the apps and runtimes. The
// machine's figures (free disk, memory) change at every poll; leaving them
// out keeps a machine whose apps did not change from drawing every card again.
export type LocalApps = Pick<LocalState, "installed" | "runtimes">;
const selectApps = (state: LocalState): LocalApps => ({ installed: state.installed, runtimes: state.runtimes });

export function useLocalAppsQuery() {
  return useQuery({
    queryKey: localStateKey,
    queryFn: () => localState(),
    refetchInterval: LOCAL_STATE_POLL_MS,
    select: selectApps,
  });
}

// Tells the cloud this machine exists, in which branch, and what it runs.
export async function sendHeartbeat(branchId: string, local: LocalState, launcherVersion: string = APP_VERSION): Promise<void> {
  const { specs } = local;
  await cloudRequest(cloudRoutes.heartbeat, {
    method: "POST",
    body: {
      customerCompanyBranchId: branchId,
      machineId: local.machineId,
      launcherVersion,
      os: specs.os,
      osVersion: specs.osVersion,
      arch: specs.arch,
      cpuCores: specs.cpuCores,
      memoryMb: specs.memoryMb,
      diskFreeMb: specs.diskFreeMb,
      // What the machine runs, as the cloud has always been told it: the note of an install the last
      // start undid is for this machine's screen only.
      installedApps: local.installed.map(({ interruptedInstall, ...app }) => (void interruptedInstall, app)),
    },
  });
}

// One heartbeat run; its failures are silent and the next interval tries again.
export async function runHeartbeat(branchId: string): Promise<null> {
  try {
    await setBranch(branchId);
    const local = await localState();
    await sendHeartbeat(branchId, local);
  } catch {
    // nothing to show or log: the heartbeat is the cloud's bookkeeping only
  }
  return null;
}

export function useHeartbeat(branchId: string) {
  const session = useAuthStore((s) => s.generation);
  const signedIn = useSignedIn();
  return useQuery({
    queryKey: heartbeatKey(session, branchId),
    queryFn: () => runHeartbeat(branchId),
    refetchInterval: SLOW_POLL_MS,
    refetchIntervalInBackground: true,
    staleTime: SLOW_POLL_MS,
    enabled: signedIn && branchId !== "",
  });
}

// Fetches everything the screen shows again, at once, without waiting.
export function useRefreshAll(): { refreshAll: () => void; isBusy: boolean } {
  const client = useQueryClient();
  const busy = useIsFetching({ queryKey: catalogRoot }) + useIsFetching({ queryKey: launcherUpdateKey }) > 0;
  const refreshAll = useCallback(() => {
    for (const queryKey of [catalogRoot, launcherUpdateKey, localStateKey, heartbeatRoot]) {
      void client.refetchQueries({ queryKey }).catch(() => undefined);
    }
  }, [client]);
  return { refreshAll, isBusy: busy };
}
