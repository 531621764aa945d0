import { useIsMutating, useMutation, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import * as commands from "../../lib/commands";
import { listenEvent } from "../../lib/events";
import type { CatalogItem } from "../catalog/platforms";
import { catalogRoot, installKey, localStateKey } from "../../lib/queryKeys";
import { runInstallFlow } from "./installFlow";
import { installBackend } from "./installBackend";
import type { DownloadProgress, InstallOutcome } from "../catalog/types";

// One install flow of a platform for a branch. The card starts it without
// waiting; the connector's auto-update awaits it.
export function useInstallFlow(branchId: string | null | undefined, platform: string) {
  const queryClient = useQueryClient();
  return useMutation<InstallOutcome, unknown, CatalogItem>({
    mutationKey: installKey(platform),
    mutationFn: (item) => runInstallFlow(installBackend, branchId, item),
    retry: false,
    onSettled: () => {
      void queryClient.invalidateQueries({ queryKey: catalogRoot });
      void queryClient.invalidateQueries({ queryKey: localStateKey });
    },
  });
}

// True while any install flow of the platform runs anywhere on the page.
export function useInstalling(platform: string): boolean {
  return useIsMutating({ mutationKey: installKey(platform) }) > 0;
}

// The latest payload seen of each platform's download under way, so a bar
// drawn while it runs (another screen taking over) starts from where it is
// rather than from nothing; forgotten once a bar sees that download end.
const latestSeen = new Map<string, DownloadProgress>();

// The latest progress payload of the platform while active.
export function useDownloadProgress(platform: string, active: boolean): DownloadProgress | null {
  const [payload, setPayload] = useState<DownloadProgress | null>(() => (active ? (latestSeen.get(platform) ?? null) : null));
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(() => {
    setPayload(activeRef.current ? (latestSeen.get(platform) ?? null) : null);
    let live = true;
    let unlisten: (() => void) | null = null;
    listenEvent("download-progress", (event) => {
      if (live && activeRef.current && event.payload.platform === platform) {
        latestSeen.set(platform, event.payload);
        setPayload(event.payload);
      }
    }).then(
      (stop) => {
        if (live) unlisten = stop;
        else stop();
      },
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, [platform]);
  useEffect(() => {
    if (active) return;
    setPayload(null);
    latestSeen.delete(platform);
  }, [active, platform]);
  return active ? payload : null;
}

export function useAppControls(platform: string) {
  const queryClient = useQueryClient();
  const refreshLocal = () => queryClient.invalidateQueries({ queryKey: localStateKey });
  const start = useMutation({ mutationFn: () => commands.startApp(platform), onSettled: refreshLocal, retry: false });
  const stop = useMutation({ mutationFn: () => commands.stopApp(platform), onSettled: refreshLocal, retry: false });
  const openFolder = useMutation({ mutationFn: () => commands.openAppFolder(platform), retry: false });
  const uninstall = useMutation({
    mutationFn: () => commands.uninstallApp(platform),
    retry: false,
    onSettled: () => {
      void queryClient.invalidateQueries({ queryKey: localStateKey });
      void queryClient.invalidateQueries({ queryKey: catalogRoot });
    },
  });
  return { start, stop, openFolder, uninstall };
}

export type AppControls = ReturnType<typeof useAppControls>;
export type UninstallControl = AppControls["uninstall"];
