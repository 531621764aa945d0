import { cloudRequest, releaseDownloadPath } from "../lib/cloud";
import { isDownloadInfo } from "../lib/cloudShapes";
import { errorText, logLine } from "../lib/commands";
import { signatureState } from "./installRequest";
import type { DownloadInfo } from "./types";

// Refusals every flow that installs or saves a release shares.
export const UNSIGNED_REFUSED = "esta versão foi publicada sem assinatura e não pode ser instalada";
export const NO_RELEASE = "release sem artefato publicado";

export interface DownloadInfoDeps {
  cloudGet(path: string, signal?: AbortSignal): Promise<DownloadInfo>;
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
  signal?: AbortSignal,
): Promise<DownloadInfo> {
  await deps.logLine(`download ${releaseId} target=${target} kind=${kind} — pedindo ao cloud…`);
  let info: DownloadInfo;
  try {
    // Encoded, the id stays one path segment; "." and ".." would still be
    // resolved away by the URL parser, so they are refused.
    if (releaseId === "." || releaseId === "..") throw new Error(`release inválido: ${releaseId}`);
    info = await deps.cloudGet(releaseDownloadPath(releaseId, { target, kind, customerCompanyBranchId: branchId }), signal);
  } catch (failure) {
    await deps.logLine(`download ${releaseId} FALHOU: ${errorText(failure)}`);
    throw failure;
  }
  await deps.logLine(
    `download ${releaseId} — cloud respondeu ${info.version}, ${info.sizeBytes} bytes, assinatura ${signatureState(info)}`,
  );
  return info;
}

// The same through the cloud client and the launcher log; used for bundles
// here, for APKs and drivers by their own flows. The signal is the flow's
// cancel: the cloud call is given up at once.
export function fetchDownloadInfo(
  releaseId: string,
  target = "any",
  branchId?: string | null,
  kind = "bundle",
  signal?: AbortSignal,
): Promise<DownloadInfo> {
  return fetchDownloadInfoWith(
    { cloudGet: (path, s) => cloudRequest<DownloadInfo>(path, { signal: s, shape: isDownloadInfo }), logLine },
    releaseId,
    target,
    branchId,
    kind,
    signal,
  );
}
