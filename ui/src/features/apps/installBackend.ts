import * as commands from "../../lib/commands";
import { fetchDownloadInfo } from "../../catalog/downloadInfo";
import type { InstallBackend } from "./installFlow";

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
