import type { InstallRequest, RuntimeRequest } from "../lib/commands";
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
export function buildInstallRequest(item: InstallItem, info: DownloadInfo): InstallRequest {
  const request: Partial<InstallRequest> = { app: item.platform };
  if (item.installedVersion !== undefined) request.fromVersion = item.installedVersion;
  request.toVersion = info.version;
  request.steps = info.installSteps ?? [];
  request.releaseId = item.releaseId;
  request.url = info.url;
  request.sha256 = info.sha256;
  request.signature = info.signature;
  return request as InstallRequest;
}

export function buildRuntimeRequest(item: InstallItem, info: DownloadInfo): RuntimeRequest {
  return {
    version: info.version,
    releaseId: item.releaseId,
    url: info.url,
    sha256: info.sha256,
    signature: info.signature,
  };
}

export function signatureState(info: DownloadInfo): "presente" | "AUSENTE" {
  return info.signature ? "presente" : "AUSENTE";
}
