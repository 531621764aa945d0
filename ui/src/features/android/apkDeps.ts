// The APK flows wired to the backend, the cloud and the shell.
import { adbInstall, downloadArtifact, downloadFolder, logLine } from "../../lib/commands";
import { pickFolder } from "../../lib/shell";
import { cancelSignal, clearCancelMark, throwIfCancelled } from "../../stores/cancelMarks";
import { fetchDownloadInfo } from "../../catalog/downloadInfo";
import type { ApkDownloadDeps, UsbInstallDeps } from "./apkFlows";

export const apkDeps: ApkDownloadDeps & UsbInstallDeps = {
  downloadInfo: (releaseId, platform) => fetchDownloadInfo(releaseId, "any", null, "apk", cancelSignal(platform)),
  throwIfCancelled,
  downloadArtifact,
  clearCancelMark,
  downloadFolder,
  pickFolder: ({ title, defaultPath }) => pickFolder(title, defaultPath),
  adbInstall: ({ serial, path }) => adbInstall(serial, path),
  log: logLine,
};
