// The queries every card reads: the account's catalog from the cloud and this
// machine's local state from the backend, plus the per-branch heartbeat.
import { useIsFetching, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { cloudRequest, cloudRoutes } from "../../lib/cloud";
import { localState, setBranch, type LocalState } from "../../lib/commands";
import { APP_VERSION, SLOW_POLL_MS } from "../../lib/settings";
import type { CatalogGroup } from "./platforms";

export const LOCAL_STATE_POLL_MS = 5_000;

export const catalogKey = ["catalog"] as const;
export const localStateKey = ["local-state"] as const;
export const heartbeatKey = (branchId: string) => ["heartbeat", branchId] as const;
export const launcherUpdateKey = ["launcher-update"] as const;

export function fetchCatalog(): Promise<CatalogGroup[]> {
  return cloudRequest<CatalogGroup[]>(cloudRoutes.catalog);
}

export function useCatalogQuery() {
  return useQuery({
    queryKey: catalogKey,
    queryFn: fetchCatalog,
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
      installedApps: local.installed,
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
  return useQuery({
    queryKey: heartbeatKey(branchId),
    queryFn: () => runHeartbeat(branchId),
    refetchInterval: SLOW_POLL_MS,
    refetchIntervalInBackground: true,
    staleTime: SLOW_POLL_MS,
    enabled: branchId !== "",
  });
}

// Fetches everything the screen shows again, at once, without waiting.
export function useRefreshAll(): { refreshAll: () => void; isBusy: boolean } {
  const client = useQueryClient();
  const busy = useIsFetching({ queryKey: catalogKey }) + useIsFetching({ queryKey: launcherUpdateKey }) > 0;
  const refreshAll = useCallback(() => {
    for (const queryKey of [catalogKey, launcherUpdateKey, localStateKey, ["heartbeat"]]) {
      void client.refetchQueries({ queryKey }).catch(() => undefined);
    }
  }, [client]);
  return { refreshAll, isBusy: busy };
}
