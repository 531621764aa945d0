import { useIsMutating, useMutation, useQueryClient } from "@tanstack/react-query";
import * as commands from "../../lib/commands";
import type { CatalogItem } from "../../catalog/platforms";
import { catalogRoot, installKey, localStateKey } from "../../lib/queryKeys";
import { runInstallFlow } from "./installFlow";
import { installBackend } from "./installBackend";
import type { InstallOutcome } from "../../catalog/types";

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
