import type { DownloadInfo } from "./types";

// The fields of a merged catalog item that an install reads.
export interface InstallItem {
  platform: string;
  releaseId: string | null;
  installedVersion?: string;
}

// Key order matters to the backend's log and to anyone reading a request
// dump: app, fromVersion (only for an installed app), toVersion, steps,
// releaseId, url, sha256, signature.
export function buildInstallRequest(item: InstallItem, info: DownloadInfo): Record<string, unknown> {
  const request: Record<string, unknown> = { app: item.platform };
  if (item.installedVersion !== undefined) request.fromVersion = item.installedVersion;
  request.toVersion = info.version;
  request.steps = info.installSteps ?? [];
  request.releaseId = item.releaseId;
  request.url = info.url;
  request.sha256 = info.sha256;
  request.signature = info.signature;
  return request;
}

export function buildRuntimeRequest(item: InstallItem, info: DownloadInfo): Record<string, unknown> {
  return {
    version: info.version,
    releaseId: item.releaseId,
    url: info.url,
    sha256: info.sha256,
    signature: info.signature,
  };
}

// Query of the download-information route: target and kind in this order,
// the branch last and only when known. The release id is one path segment,
// whatever characters the cloud chose for it; "." and ".." would still be
// resolved away by the URL parser even when encoded, so they are refused.
export function downloadInfoPath(releaseId: string, target: string, branchId: string | null | undefined, kind: string): string {
  if (releaseId === "." || releaseId === "..") throw new Error(`release inválido: ${releaseId}`);
  const query = new URLSearchParams({ target, kind });
  if (branchId != null) query.set("customerCompanyBranchId", branchId);
  return `/me/releases/${encodeURIComponent(releaseId)}/download?${query.toString()}`;
}

export function signatureState(info: DownloadInfo): "presente" | "AUSENTE" {
  return info.signature ? "presente" : "AUSENTE";
}
