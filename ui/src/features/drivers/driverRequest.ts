// What the page does with one "driver:ensure" request from the connector:
// find the driver in the account's catalog, make sure the published version
// is the one asked for, and hand it to the backend; on any failure tell the
// backend, so the connector's next request is answered "failed" at once
// instead of waiting for the job to grow old.
import { isSessionChanged } from "../../lib/cloud";
import { errorText } from "../../lib/commands";
import { DRIVER_PLATFORM_PREFIX } from "../../catalog/platforms";

export interface DriverEnsurePayload {
  package: string;
  target: string;
}

export interface DriverCatalogItem {
  platform: string;
  releaseId?: string | null;
}

export interface DriverCatalogGroup<I extends DriverCatalogItem = DriverCatalogItem> {
  items: readonly I[];
}

export interface DriverDownloadInfo {
  version: string;
  url: string;
  sha256: string;
  signature?: string | null;
}

export interface DriverRequestDeps {
  catalog(): Promise<readonly DriverCatalogGroup[]>;
  downloadInfo(releaseId: string, target: string): Promise<DriverDownloadInfo>;
  installDriver(args: { package: string; target: string; url: string; sha256: string; signature: string | null }): Promise<unknown>;
  driverFailed(args: { package: string; target: string }): Promise<unknown>;
  log(line: string): Promise<void>;
}

// "name@version": the version runs to the next "@" or the end; no "@" means
// no version was asked for.
export function parseDriverPackage(pkg: string): { name: string; version: string | null } {
  const at = pkg.indexOf("@");
  if (at < 0) return { name: pkg, version: null };
  const rest = pkg.slice(at + 1);
  const next = rest.indexOf("@");
  return { name: pkg.slice(0, at), version: next < 0 ? rest : rest.slice(0, next) };
}

export function findDriverItem<I extends DriverCatalogItem>(groups: readonly DriverCatalogGroup<I>[], name: string): I | undefined {
  const platform = DRIVER_PLATFORM_PREFIX + name;
  for (const group of groups) {
    const found = group.items.find((i) => i.platform === platform);
    if (found) return found;
  }
  return undefined;
}

async function ensureDriver(payload: DriverEnsurePayload, deps: DriverRequestDeps): Promise<void> {
  const { name, version } = parseDriverPackage(payload.package);
  const groups = await deps.catalog();
  const item = findDriverItem(groups, name);
  if (!item || !item.releaseId) throw new Error(`o cloud não publicou o driver ${name} para esta conta`);
  const info = await deps.downloadInfo(item.releaseId, payload.target);
  if (version === null || info.version !== version) {
    throw new Error(`o cloud tem ${info.version} do driver ${name}, o connect pediu ${version ?? ""}`);
  }
  await deps.installDriver({
    package: payload.package,
    target: payload.target,
    url: info.url,
    sha256: info.sha256,
    signature: info.signature ?? null,
  });
}

// Ends a request failed: its reason in the launcher log, then driver_failed.
export async function failDriverRequest(payload: DriverEnsurePayload, reason: string, deps: DriverRequestDeps): Promise<void> {
  await deps.log(`driver ${payload.package} ${payload.target} FALHOU: ${reason}`);
  try {
    await deps.driverFailed({ package: payload.package, target: payload.target });
  } catch {
    // nothing more to do: the backend's job grows old on its own
  }
}

// Never rejects: every failure ends in the log line and driver_failed, except
// that a request whose cloud calls were dropped because the session ended is
// answered "session-ended", for the caller to run it again under the next one.
export async function handleDriverEnsure(payload: DriverEnsurePayload, deps: DriverRequestDeps): Promise<"settled" | "session-ended"> {
  try {
    await ensureDriver(payload, deps);
  } catch (error) {
    if (isSessionChanged(error)) return "session-ended";
    await failDriverRequest(payload, errorText(error), deps);
  }
  return "settled";
}
