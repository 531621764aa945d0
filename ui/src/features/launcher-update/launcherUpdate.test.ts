import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type CommandAnswer } from "../../test/bridge";
import { FAST_POLL_MS, SLOW_POLL_MS } from "../../lib/settings";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { applyLauncherUpdate, fetchLauncherUpdate, launcherUpdateInterval, shouldAutoStart, stoppedLine } from "./launcherUpdate";

const UPDATE = { rid: 4, version: "1.6.0", currentVersion: "1.5.3", body: "Correções", date: null };

afterEach(() => removeFakeBridge());

function fail(text: string): CommandAnswer {
  return () => {
    throw text;
  };
}

// The launcher log lines and the commands, in the order the run made them.
function backend(overrides: Record<string, CommandAnswer> = {}) {
  const bridge = installFakeBridge({
    log_line: () => null,
    "plugin:updater|check": () => UPDATE,
    "plugin:updater|download": () => ({ rid: 9 }),
    stop_all_apps: () => ["vexlo-edge", "vexlo-connect"],
    "plugin:updater|install": () => null,
    "plugin:process|restart": () => null,
    start_app: () => ({ pid: 1, startedAt: "t", url: null }),
    ...overrides,
  });
  const trail = () =>
    bridge.calls.map((c) =>
      c.cmd === "log_line" ? `log: ${String(c.args.line)}` : c.cmd === "start_app" ? `start_app ${String(c.args.platform)}` : c.cmd,
    );
  return { bridge, trail };
}

describe("the check", () => {
  it.each([
    ["an update", () => UPDATE, UPDATE, "launcher-update: versão 1.6.0 disponível"],
    ["none", () => null, null, "launcher-update: em dia"],
    [
      "a failure",
      fail("falha ao procurar atualização: recusado"),
      null,
      "launcher-update FALHOU: falha ao procurar atualização: recusado",
    ],
  ])("%s", async (_name, check, want, line) => {
    const { bridge } = backend({ "plugin:updater|check": check as CommandAnswer });
    await expect(fetchLauncherUpdate()).resolves.toEqual(want);
    expect(bridge.callsOf("log_line")).toEqual([{ line }]);
  });

  it.each([
    [true, true, false],
    [true, false, false],
    [false, true, FAST_POLL_MS],
    [false, false, SLOW_POLL_MS],
  ])("known %s, required %s: interval %s", (known, required, want) => {
    expect(launcherUpdateInterval(known, required)).toBe(want);
  });
});

// The run up to and including the log line after the apps were stopped.
const THROUGH_STOP = [
  "plugin:updater|download",
  "log: launcher-update: 1.6.0 baixada",
  "stop_all_apps",
  "log: launcher-update: parados para atualizar — vexlo-edge, vexlo-connect",
];
const FAILED = "log: launcher-update FALHOU: quebrou";
const RESTARTED_APPS = [FAILED, "start_app vexlo-edge", "start_app vexlo-connect"];

describe("applyLauncherUpdate", () => {
  it("downloads, stops the apps, installs and restarts, in that order", async () => {
    const { bridge, trail } = backend();
    await applyLauncherUpdate(UPDATE);
    expect(trail()).toEqual([...THROUGH_STOP, "plugin:updater|install", "plugin:process|restart"]);
    expect(bridge.callsOf("plugin:updater|install")).toEqual([{ updateRid: 4, bytesRid: 9 }]);
  });

  it.each([
    ["no app running", [], "launcher-update: parados para atualizar — nada rodando"],
    ["one app", ["vexlo-edge"], "launcher-update: parados para atualizar — vexlo-edge"],
  ])("log line with %s", (_name, ids, line) => {
    expect(stoppedLine(ids)).toBe(line);
  });

  // Where the run stops, what the launcher log says of it, and what it does
  // about the apps it stopped.
  it.each([
    {
      name: "download fails",
      fails: "plugin:updater|download",
      trail: ["plugin:updater|download", FAILED],
    },
    {
      name: "stop_all_apps fails",
      fails: "stop_all_apps",
      trail: ["plugin:updater|download", "log: launcher-update: 1.6.0 baixada", "stop_all_apps", FAILED],
    },
    {
      name: "install fails",
      fails: "plugin:updater|install",
      trail: [...THROUGH_STOP, "plugin:updater|install", ...RESTARTED_APPS],
    },
    {
      name: "restart fails",
      fails: "plugin:process|restart",
      trail: [...THROUGH_STOP, "plugin:updater|install", "plugin:process|restart", ...RESTARTED_APPS],
    },
  ])("$name", async ({ fails, trail: want }) => {
    const { trail } = backend({ [fails]: fail("quebrou") });
    await expect(applyLauncherUpdate(UPDATE)).rejects.toBe("quebrou");
    expect(trail()).toEqual(want);
  });

  it("an app that does not start again does not hide the update's failure", async () => {
    const { trail } = backend({ "plugin:updater|install": fail("quebrou"), start_app: fail("não sobe") });
    await expect(applyLauncherUpdate(UPDATE)).rejects.toBe("quebrou");
    expect(trail().filter((t) => t.startsWith("start_app"))).toEqual(["start_app vexlo-edge", "start_app vexlo-connect"]);
  });

  // No app install may start while a run goes on: its restart would cut it.
  it.each([
    ["succeeds", {}],
    ["fails", { "plugin:updater|download": fail("quebrou") }],
  ])("the launcher counts as updating while a run goes on, until it %s", async (_name, overrides) => {
    let seen: boolean | null = null;
    backend({
      ...overrides,
      stop_all_apps: () => {
        seen = useLauncherUpdateGateStore.getState().isUpdating;
        return [];
      },
    });
    const run = applyLauncherUpdate(UPDATE);
    expect(useLauncherUpdateGateStore.getState().isUpdating).toBe(true);
    await run.catch(() => undefined);
    expect(useLauncherUpdateGateStore.getState().isUpdating).toBe(false);
    expect(seen).toBe("plugin:updater|download" in overrides ? null : true);
  });

  it("a second call while a run goes on joins it", async () => {
    let release!: (v: { rid: number }) => void;
    const { bridge } = backend({ "plugin:updater|download": () => new Promise((r) => (release = r)) });
    const first = applyLauncherUpdate(UPDATE);
    const second = applyLauncherUpdate(UPDATE);
    await Promise.resolve();
    release({ rid: 9 });
    await Promise.all([first, second]);
    expect(bridge.callsOf("plugin:updater|download")).toHaveLength(1);
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(1);
  });
});

describe("automatic start", () => {
  const all = { mustUpdate: true, hasUpdate: true, isBlocked: false, runIdle: true };
  it.each([
    ["everything holds", all, true],
    ["not required", { ...all, mustUpdate: false }, false],
    ["no update known", { ...all, hasUpdate: false }, false],
    ["an install runs", { ...all, isBlocked: true }, false],
    ["already ran or running", { ...all, runIdle: false }, false],
  ])("%s", (_name, parts, want) => {
    expect(shouldAutoStart(parts)).toBe(want);
  });
});
