import { describe, expect, it } from "vitest";
import {
  type ConnectorItem,
  type GateLock,
  type ConnectUpdateDecision,
  type UpdaterMemory,
  postponedDelay,
  runAutoUpdateCheck,
} from "./autoUpdateCheck";

const timing = { firstDelayMs: 120_000, slowPollMs: 1_800_000 };
const MIN = 60_000;

function connector(over: Partial<ConnectorItem> = {}): ConnectorItem {
  return {
    platform: "vexlo-connect",
    delivery: "managed",
    installedVersion: "1.2.0",
    latestVersion: "1.3.0",
    updateAvailable: true,
    ...over,
  };
}

type GateAnswer = ConnectUpdateDecision | Error;
type InstallAnswer = { status: string } | null | Error;

interface Rig {
  items: ConnectorItem[];
  running: number;
  runningAfterGate?: number;
  gateAnswers: GateAnswer[];
  installAnswers: InstallAnswer[];
}

function rig(r: Rig) {
  const log: string[] = [];
  const gateCalls: [string | null, string | null][] = [];
  const installs: ConnectorItem[] = [];
  let gateDone = false;
  const deps = {
    snapshot: () => ({
      items: r.items,
      runningInstalls: gateDone && r.runningAfterGate !== undefined ? r.runningAfterGate : r.running,
    }),
    gate: async (installed: string | null, latest: string | null) => {
      gateCalls.push([installed, latest]);
      const a = r.gateAnswers.shift();
      gateDone = true;
      if (!a) throw new Error("no scripted gate answer");
      if (a instanceof Error) throw a;
      return a;
    },
    install: async (item: ConnectorItem) => {
      installs.push(item);
      const a = r.installAnswers.shift();
      if (a instanceof Error) throw a;
      return a;
    },
    log: async (line: string) => {
      log.push(line);
    },
  };
  return { deps, log, gateCalls, installs };
}

const apply = { aplicar: true, motivo: "ok" };
const busy = { aplicar: false, motivo: "connect ocupado (imprimindo ou em cobrança), adiando" };
const nothingNew = { aplicar: false, motivo: "sem versão nova" };

describe("one automatic update check", () => {
  const cases: {
    name: string;
    items?: ConnectorItem[];
    running?: number;
    runningAfterGate?: number;
    lockHeld?: boolean;
    memory?: Partial<UpdaterMemory>;
    gate?: GateAnswer[];
    install?: InstallAnswer[];
    delay: number;
    gateCalls: number;
    installs: number;
    after: UpdaterMemory;
    log: string[];
  }[] = [
    {
      name: "published and free: installs and logs both ends",
      gate: [apply],
      install: [{ status: "succeeded" }],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 1,
      after: { postponements: 0, failedVersion: null },
      log: ["auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando", "auto-update vexlo-connect: terminou em succeeded"],
    },
    {
      name: "rolled back: the version is marked failed",
      memory: { postponements: 2 },
      gate: [apply],
      install: [{ status: "rolled_back" }],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 1,
      after: { postponements: 0, failedVersion: "1.3.0" },
      log: ["auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando", "auto-update vexlo-connect: terminou em rolled_back"],
    },
    {
      name: "cancelled: the version is marked failed",
      gate: [apply],
      install: [{ status: "cancelled" }],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 1,
      after: { postponements: 0, failedVersion: "1.3.0" },
      log: ["auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando", "auto-update vexlo-connect: terminou em cancelled"],
    },
    {
      name: "no outcome: unknown, marked failed",
      gate: [apply],
      install: [null],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 1,
      after: { postponements: 0, failedVersion: "1.3.0" },
      log: ["auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando", "auto-update vexlo-connect: terminou em desconhecido"],
    },
    {
      name: "install throws: logged, marked failed",
      gate: [apply],
      install: [new Error("sem espaço")],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 1,
      after: { postponements: 0, failedVersion: "1.3.0" },
      log: ["auto-update vexlo-connect 1.2.0 -> 1.3.0: iniciando", "auto-update vexlo-connect FALHOU: sem espaço"],
    },
    {
      name: "a version that failed before is not passed to the gate",
      memory: { failedVersion: "1.3.0", postponements: 3 },
      delay: 30 * MIN,
      gateCalls: 0,
      installs: 0,
      after: { postponements: 0, failedVersion: "1.3.0" },
      log: [],
    },
    {
      name: "a newer version than the failed one is tried",
      items: [connector({ latestVersion: "1.4.0" })],
      memory: { failedVersion: "1.3.0" },
      gate: [apply],
      install: [{ status: "succeeded" }],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 1,
      after: { postponements: 0, failedVersion: "1.3.0" },
      log: ["auto-update vexlo-connect 1.2.0 -> 1.4.0: iniciando", "auto-update vexlo-connect: terminou em succeeded"],
    },
    {
      name: "any install running: no gate call, count back to 0",
      running: 1,
      memory: { postponements: 3 },
      delay: 30 * MIN,
      gateCalls: 0,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: [],
    },
    {
      name: "another section holds the gate: not ready",
      lockHeld: true,
      memory: { postponements: 1 },
      delay: 30 * MIN,
      gateCalls: 0,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: [],
    },
    {
      name: "connector not installed",
      items: [{ platform: "vexlo-connect", delivery: "managed", latestVersion: "1.3.0" }],
      delay: 30 * MIN,
      gateCalls: 0,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: [],
    },
    {
      name: "installed, no update available",
      items: [connector({ updateAvailable: false, latestVersion: "1.2.0" })],
      delay: 30 * MIN,
      gateCalls: 0,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: [],
    },
    {
      name: "connector delivered as a download is not watched",
      items: [connector({ delivery: "download" })],
      delay: 30 * MIN,
      gateCalls: 0,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: [],
    },
    {
      name: "the first managed connector is the one watched",
      items: [
        { platform: "vexlo-edge", delivery: "managed", installedVersion: "1.0.0", latestVersion: "2.0.0", updateAvailable: true },
        connector({ installedVersion: "0.9.0", latestVersion: "1.0.0" }),
        connector(),
      ],
      gate: [nothingNew],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: [],
    },
    {
      name: "busy: postponed, 2 minutes",
      gate: [busy],
      delay: 2 * MIN,
      gateCalls: 1,
      installs: 0,
      after: { postponements: 1, failedVersion: null },
      log: [],
    },
    {
      name: "busy for the fourth time: 16 minutes",
      memory: { postponements: 3 },
      gate: [busy],
      delay: 16 * MIN,
      gateCalls: 1,
      installs: 0,
      after: { postponements: 4, failedVersion: null },
      log: [],
    },
    {
      name: "other reason: count left alone",
      memory: { postponements: 2 },
      gate: [nothingNew],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 0,
      after: { postponements: 2, failedVersion: null },
      log: [],
    },
    {
      name: "gate fails: logged, count left alone",
      memory: { postponements: 2 },
      gate: [new Error("LOCALAPPDATA não está definida")],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 0,
      after: { postponements: 2, failedVersion: null },
      log: ["auto-update vexlo-connect: gate falhou: LOCALAPPDATA não está definida"],
    },
    {
      name: "the user starts an install during the gate call: the automatic one stays out",
      runningAfterGate: 1,
      gate: [apply],
      delay: 30 * MIN,
      gateCalls: 1,
      installs: 0,
      after: { postponements: 0, failedVersion: null },
      log: ["auto-update vexlo-connect: outra instalação em andamento, fica para a próxima verificação"],
    },
  ];

  it.each(cases)("$name", async (c) => {
    const r = rig({
      items: c.items ?? [connector()],
      running: c.running ?? 0,
      runningAfterGate: c.runningAfterGate,
      gateAnswers: [...(c.gate ?? [])],
      installAnswers: [...(c.install ?? [])],
    });
    const memory: UpdaterMemory = { postponements: 0, failedVersion: null, ...c.memory };
    const lock: GateLock = { running: c.lockHeld ?? false };
    const delay = await runAutoUpdateCheck(memory, r.deps, timing, lock);
    expect(delay).toBe(c.delay);
    expect(r.gateCalls.length).toBe(c.gateCalls);
    expect(r.installs.length).toBe(c.installs);
    expect(memory).toEqual(c.after);
    expect(r.log).toEqual(c.log);
    expect(lock.running).toBe(c.lockHeld ?? false);
  });

  it("passes the installed and the published version to the gate", async () => {
    const r = rig({ items: [connector()], running: 0, gateAnswers: [nothingNew], installAnswers: [] });
    await runAutoUpdateCheck({ postponements: 0, failedVersion: null }, r.deps, timing, { running: false });
    expect(r.gateCalls).toEqual([["1.2.0", "1.3.0"]]);
  });
});

describe("postponement sequences", () => {
  const cases: { name: string; answers: ConnectUpdateDecision[]; delays: number[] }[] = [
    {
      name: "busy seven times in a row",
      answers: [busy, busy, busy, busy, busy, busy, busy],
      delays: [2, 4, 8, 16, 30, 30, 30].map((m) => m * MIN),
    },
    {
      name: "busy, nothing new, busy: the count survives the other reason",
      answers: [busy, nothingNew, busy],
      delays: [2, 30, 4].map((m) => m * MIN),
    },
    {
      name: "health check unanswered counts as postponed",
      answers: [{ aplicar: false, motivo: "connect não respondeu ao /health, adiando" }, busy],
      delays: [2, 4].map((m) => m * MIN),
    },
  ];
  it.each(cases)("$name", async (c) => {
    const memory: UpdaterMemory = { postponements: 0, failedVersion: null };
    const lock = { running: false };
    const got: number[] = [];
    for (const a of c.answers) {
      const r = rig({ items: [connector()], running: 0, gateAnswers: [a], installAnswers: [] });
      got.push(await runAutoUpdateCheck(memory, r.deps, timing, lock));
    }
    expect(got).toEqual(c.delays);
  });

  it.each([
    [1, 2 * MIN],
    [2, 4 * MIN],
    [5, 30 * MIN],
    [40, 30 * MIN],
  ])("postponement %i waits %i ms", (n, ms) => {
    expect(postponedDelay(n, timing)).toBe(ms);
  });
});

describe("the shared gate lock", () => {
  it("lets one of two sections due together call the gate", async () => {
    const lock: GateLock = { running: false };
    let release!: (d: ConnectUpdateDecision) => void;
    const calls: string[] = [];
    const slow = {
      snapshot: () => ({ items: [connector()], runningInstalls: 0 }),
      gate: () => {
        calls.push("a");
        return new Promise<ConnectUpdateDecision>((res) => (release = res));
      },
      install: async () => ({ status: "succeeded" }),
      log: async () => {},
    };
    const other = { ...slow, gate: async () => (calls.push("b"), apply) };
    const first = runAutoUpdateCheck({ postponements: 0, failedVersion: null }, slow, timing, lock);
    const memB: UpdaterMemory = { postponements: 3, failedVersion: null };
    expect(await runAutoUpdateCheck(memB, other, timing, lock)).toBe(30 * MIN);
    expect(memB.postponements).toBe(0);
    release(nothingNew);
    await first;
    expect(calls).toEqual(["a"]);
    expect(lock.running).toBe(false);
  });
});
