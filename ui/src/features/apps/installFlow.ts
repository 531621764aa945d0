import { cancelSignal, clearCancelMark, throwIfCancelled } from "../../stores/cancelMarks";
import { isLauncherUpdating, LAUNCHER_UPDATING } from "../../stores/launcherUpdateGate";
import { errorText, isCancellation, type InstallRequest, type RuntimeRequest } from "../../lib/commands";
import { NO_RELEASE, UNSIGNED_REFUSED } from "../../catalog/downloadInfo";
import { buildInstallRequest, buildRuntimeRequest, type InstallItem } from "../../catalog/installRequest";
import { cancelledOutcome, succeededOutcome, type DownloadInfo, type InstallOutcome } from "../../catalog/types";

// What an install flow needs from the backend and the cloud.
export interface InstallBackend {
  logLine(line: string): Promise<void>;
  runtimePlatforms(): Promise<string[]>;
  runtimeTarget(): Promise<string>;
  fetchDownloadInfo(
    releaseId: string,
    target: string,
    branchId: string | null | undefined,
    kind: string,
    signal?: AbortSignal,
  ): Promise<DownloadInfo>;
  ensureDiskSpace(neededBytes: number): Promise<unknown>;
  installRuntime(platform: string, request: RuntimeRequest): Promise<unknown>;
  installRelease(request: InstallRequest): Promise<InstallOutcome>;
}

// Runtime installs still pending anywhere on the page: an app installed now
// waits for them, since it may need the runtime being put in place.
const runtimeInstallsInFlight = new Set<Promise<unknown>>();

export function pendingRuntimeInstalls(): number {
  return runtimeInstallsInFlight.size;
}

export async function runInstallFlow(
  backend: InstallBackend,
  branchId: string | null | undefined,
  item: InstallItem,
): Promise<InstallOutcome> {
  const platform = item.platform;
  clearCancelMark(platform);
  await backend.logLine(`instalar ${platform} — clicado`);
  try {
    // The launcher's own update ends by restarting it, which would cut this install.
    if (isLauncherUpdating()) throw new Error(LAUNCHER_UPDATING);
    if (!item.releaseId) throw new Error(NO_RELEASE);
    const isRuntime = (await backend.runtimePlatforms()).includes(platform);
    const target = isRuntime ? await backend.runtimeTarget() : "any";
    // The cancel gives up a cloud call under way at once.
    const info = await backend.fetchDownloadInfo(item.releaseId, target, branchId, "bundle", cancelSignal(platform));
    await backend.ensureDiskSpace(info.sizeBytes);
    if (!info.signature) throw new Error(UNSIGNED_REFUSED);
    throwIfCancelled(platform);
    if (isRuntime) {
      const call = backend.installRuntime(platform, buildRuntimeRequest(item, info));
      runtimeInstallsInFlight.add(call);
      try {
        await call;
      } finally {
        runtimeInstallsInFlight.delete(call);
      }
      await backend.logLine(`instalar ${platform} ok (runtime)`);
      return { ...succeededOutcome };
    }
    await Promise.allSettled([...runtimeInstallsInFlight]);
    throwIfCancelled(platform);
    const outcome = await backend.installRelease(buildInstallRequest(item, info));
    await backend.logLine(`instalar ${platform} — mutação terminou em ${outcome.status}`);
    return outcome;
  } catch (failure) {
    if (isCancellation(failure)) {
      await backend.logLine(`instalar ${platform} — cancelado pela loja`);
      return { ...cancelledOutcome };
    }
    await backend.logLine(`instalar ${platform} FALHOU antes de terminar: ${errorText(failure)}`);
    throw failure;
  }
}
