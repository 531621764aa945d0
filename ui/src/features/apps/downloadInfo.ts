import { errorText } from "../../lib/commands";
import { releaseDownloadPath } from "../../lib/cloud";
import { signatureState } from "./installRequest";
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
    // Encoded, the id stays one path segment; "." and ".." would still be
    // resolved away by the URL parser, so they are refused.
    if (releaseId === "." || releaseId === "..") throw new Error(`release inválido: ${releaseId}`);
    info = await deps.cloudGet(releaseDownloadPath(releaseId, { target, kind, customerCompanyBranchId: branchId }));
  } catch (failure) {
    await deps.logLine(`download ${releaseId} FALHOU: ${errorText(failure)}`);
    throw failure;
  }
  await deps.logLine(
    `download ${releaseId} — cloud respondeu ${info.version}, ${info.sizeBytes} bytes, assinatura ${signatureState(info)}`,
  );
  return info;
}
