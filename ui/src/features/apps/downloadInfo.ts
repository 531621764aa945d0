import { errorText } from "./errorText";
import { downloadInfoPath, signatureState } from "./installRequest";
import type { DownloadInfo } from "./types";

export interface DownloadInfoDeps {
  cloudGet(path: string): Promise<DownloadInfo>;
  logLine(line: string): Promise<void>;
}

// Asks the cloud where a release's artifact is and how to check it. Every step
// lands in the launcher log, so a failed install can be traced from there.
export async function fetchDownloadInfoWith(
  deps: DownloadInfoDeps,
  releaseId: string,
  target = "any",
  branchId?: string | null,
  kind = "bundle",
): Promise<DownloadInfo> {
  await deps.logLine(`download ${releaseId} target=${target} kind=${kind} — pedindo ao cloud…`);
  let info: DownloadInfo;
  try {
    info = await deps.cloudGet(downloadInfoPath(releaseId, target, branchId, kind));
  } catch (failure) {
    await deps.logLine(`download ${releaseId} FALHOU: ${errorText(failure)}`);
    throw failure;
  }
  await deps.logLine(
    `download ${releaseId} — cloud respondeu ${info.version}, ${info.sizeBytes} bytes, assinatura ${signatureState(info)}`,
  );
  return info;
}
