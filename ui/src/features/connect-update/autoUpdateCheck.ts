import { errorText } from "../../lib/commands";

// One check of the connector's automatic update, apart from React and timers
// so the decision table can be driven case by case. The component owns the
// schedule; this file decides what a check does and how long until the next.

export const CONNECT_PLATFORM = "vexlo-connect";
export const FIRST_CHECK_DELAY_MS = 120_000;

export interface ConnectorItem {
  platform: string;
  delivery: string;
  installedVersion?: string;
  latestVersion?: string | null;
  updateAvailable?: boolean;
}

export interface ConnectUpdateDecision {
  aplicar: boolean;
  motivo: string;
}

export interface InstallOutcomeLike {
  status: string;
}

// What a check reads from its section at the moment it runs.
export interface SectionSnapshot<I extends ConnectorItem> {
  items: readonly I[];
  runningInstalls: number;
}

export interface CheckDeps<I extends ConnectorItem> {
  snapshot(): SectionSnapshot<I>;
  gate(installed: string | null, latest: string | null): Promise<ConnectUpdateDecision>;
  install(item: I): Promise<InstallOutcomeLike | null | undefined>;
  log(line: string): Promise<void>;
}

// Per updater; forgotten when the section mounts anew.
export interface UpdaterMemory {
  postponements: number;
  failedVersion: string | null;
}

export interface CheckTiming {
  firstDelayMs: number;
  slowPollMs: number;
}

// Shared by every section's updater: one gate call and one automatic install
// at a time across the page.
export interface GateLock {
  running: boolean;
}
export const gateLock: GateLock = { running: false };

export function watchedConnector<I extends ConnectorItem>(items: readonly I[]): I | undefined {
  return items.find((i) => i.platform === CONNECT_PLATFORM && i.delivery === "managed");
}

export function readyForGate(
  item: ConnectorItem | undefined,
  lock: GateLock,
  runningInstalls: number,
  failedVersion: string | null,
): item is ConnectorItem {
  if (!item || lock.running || runningInstalls > 0) return false;
  if (item.updateAvailable !== true) return false;
  return (item.latestVersion ?? null) !== failedVersion;
}

// 2, 4, 8, 16 minutes, then the slow poll for every further postponement.
export function postponedDelay(postponements: number, timing: CheckTiming): number {
  const factor = 2 ** Math.max(0, postponements - 1);
  return Math.min(timing.firstDelayMs * factor, timing.slowPollMs);
}

// Runs one check and answers the delay until the next one.
export async function runAutoUpdateCheck<I extends ConnectorItem>(
  memory: UpdaterMemory,
  deps: CheckDeps<I>,
  timing: CheckTiming,
  lock: GateLock = gateLock,
): Promise<number> {
  const { items, runningInstalls } = deps.snapshot();
  const item = watchedConnector(items);
  if (!readyForGate(item, lock, runningInstalls, memory.failedVersion)) {
    memory.postponements = 0;
    return timing.slowPollMs;
  }
  const installed = item.installedVersion ?? null;
  const latest = item.latestVersion ?? null;
  lock.running = true;
  try {
    let decision: ConnectUpdateDecision;
    try {
      decision = await deps.gate(installed, latest);
    } catch (error) {
      await deps.log(`auto-update vexlo-connect: gate falhou: ${errorText(error)}`);
      return timing.slowPollMs;
    }
    if (decision.aplicar) {
      memory.postponements = 0;
      // The user may have started an install while the gate was asked; the
      // automatic one keeps out of its way and comes back at the next check.
      if (deps.snapshot().runningInstalls > 0) {
        await deps.log("auto-update vexlo-connect: outra instalação em andamento, fica para a próxima verificação");
        return timing.slowPollMs;
      }
      await deps.log(`auto-update vexlo-connect ${installed ?? ""} -> ${latest ?? ""}: iniciando`);
      try {
        const outcome = await deps.install(item as I);
        if (outcome?.status !== "succeeded") memory.failedVersion = latest;
        await deps.log(`auto-update vexlo-connect: terminou em ${outcome?.status ?? "desconhecido"}`);
      } catch (error) {
        memory.failedVersion = latest;
        await deps.log(`auto-update vexlo-connect FALHOU: ${errorText(error)}`);
      }
      return timing.slowPollMs;
    }
    if (decision.motivo.includes("adiando")) {
      memory.postponements += 1;
      return postponedDelay(memory.postponements, timing);
    }
    return timing.slowPollMs;
  } finally {
    lock.running = false;
  }
}
