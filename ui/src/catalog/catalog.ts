// How the cloud's catalog meets this machine: installed versions, running
// processes, whether an update is published, and the groups a branch shows.
import semver from "semver";
import type { LocalState } from "../lib/commands";
import { appKind, isDriverPackage, type CatalogItem } from "./platforms";

// Strict semantic versions only ("v" prefix allowed): 1.5 or 01.2.3 are not versions.
export function parseVersion(text: string | null | undefined): semver.SemVer | null {
  if (typeof text !== "string" || text.length > 256) return null;
  return semver.parse(text.trim(), { loose: false });
}

export function isUpdateAvailable(published: string | null | undefined, installed: string | null | undefined): boolean {
  if (!published) return false;
  const latest = parseVersion(published);
  if (!latest) return false;
  const current = parseVersion(installed);
  if (!current) return true;
  return semver.gt(latest, current);
}

export function mergeLocalState(
  items: CatalogItem[],
  local: Pick<LocalState, "installed" | "runtimes"> | undefined | null,
): CatalogItem[] {
  if (!local) return items;
  return items.map((item) => {
    const runtime = local.runtimes.find((r) => r.platform === item.platform);
    const isRuntime = runtime !== undefined;
    const app = local.installed.find((a) => a.platform === item.platform);
    const installedVersion = runtime && runtime.version !== null ? runtime.version : app ? app.version : undefined;
    if (installedVersion) {
      const merged: CatalogItem = {
        ...item,
        installedVersion,
        updateAvailable: isUpdateAvailable(item.latestVersion, installedVersion),
        running: app?.running ?? null,
        isRuntime,
      };
      if (app?.interruptedInstall) merged.interruptedInstall = app.interruptedInstall;
      return merged;
    }
    return { ...item, running: null, isRuntime };
  });
}

export interface BranchGroups {
  machine: CatalogItem[]; // "Nesta máquina": backends and web apps
  runtimes: CatalogItem[]; // "Dependências"
  android: CatalogItem[]; // "Aparelhos Android"
  installed: number;
  running: number;
}

// Installed items first, each half in the catalog's order, split by kind.
// Driver packages are left out: the connector asks for them itself.
export function groupBranchItems(
  items: CatalogItem[],
  local: Pick<LocalState, "installed" | "runtimes"> | undefined | null,
): BranchGroups {
  const merged = mergeLocalState(
    items.filter((item) => !isDriverPackage(item.platform)),
    local,
  );
  const ordered = [...merged].sort((a, b) => Number(b.installedVersion !== undefined) - Number(a.installedVersion !== undefined));
  const machine: CatalogItem[] = [];
  const runtimes: CatalogItem[] = [];
  const android: CatalogItem[] = [];
  for (const item of ordered) {
    const kind = appKind(item);
    if (kind === "runtime") runtimes.push(item);
    else if (kind === "android") android.push(item);
    else machine.push(item);
  }
  return {
    machine,
    runtimes,
    android,
    installed: machine.filter((i) => i.installedVersion !== undefined).length,
    running: machine.filter((i) => i.running !== undefined && i.running !== null).length,
  };
}

export function runningSummary(running: number, installed: number): string {
  return `${running} de ${installed} ${installed === 1 ? "app" : "apps"} no ar`;
}
