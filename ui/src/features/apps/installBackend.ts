import { cloudRequest } from "../../lib/cloud";
import * as commands from "../../lib/commands";
import { listenEvent } from "../../lib/events";
import { setCancelBackend } from "./cancelMarks";
import { fetchDownloadInfoWith } from "./downloadInfo";
import type { InstallBackend } from "./installFlow";
import type { DownloadInfo } from "./types";

export function fetchDownloadInfo(
  releaseId: string,
  target = "any",
  branchId?: string | null,
  kind = "bundle",
): Promise<DownloadInfo> {
  return fetchDownloadInfoWith(
    { cloudGet: (path) => cloudRequest<DownloadInfo>(path), logLine: commands.logLine },
    releaseId,
    target,
    branchId,
    kind,
  );
}

// The install flow's backend: the launcher's commands and the cloud.
export const installBackend: InstallBackend = {
  logLine: commands.logLine,
  runtimePlatforms: commands.runtimePlatforms,
  runtimeTarget: commands.runtimeTarget,
  fetchDownloadInfo,
  ensureDiskSpace: commands.ensureDiskSpace,
  installRuntime: commands.installRuntime,
  installRelease: commands.installRelease,
};

setCancelBackend({
  cancelInstall: commands.cancelInstall,
  listenProgress: (handler) =>
    listenEvent("download-progress", (event) => handler(event.payload.platform)),
});
