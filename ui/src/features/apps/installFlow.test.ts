import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cancellationError, kindedError } from "../../lib/ipc";
import { clearCancelMark, requestCancel, setCancelBackend } from "../../stores/cancelMarks";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { fetchDownloadInfoWith } from "../../catalog/downloadInfo";
import { pendingRuntimeInstalls, runInstallFlow, type InstallBackend } from "./installFlow";
import type { DownloadInfo, InstallOutcome } from "../../catalog/types";

const signed: DownloadInfo = { version: "1.3.0", sizeBytes: 4096, url: "u", sha256: "s", signature: "sig" };
const rolledBack: InstallOutcome = {
  status: "rolled_back",
  failedStep: "health",
  error: "saúde falhou",
  backupId: "b1",
  recovery: ["código restaurado do ZIP"],
};

interface Script {
  info?: DownloadInfo | (() => Promise<DownloadInfo>);
  disk?: string;
  runtime?: () => Promise<unknown>;
  // A text or an Error: the command's failure.
  outcome?: InstallOutcome | string | Error;
  onInfo?: () => void;
}

// A backend that answers as scripted and records what was asked, in order.
function scripted(script: Script) {
  const calls: string[] = [];
  const backend: InstallBackend = {
    async logLine(line) {
      calls.push(`log ${line}`);
    },
    async runtimePlatforms() {
      return ["vexlo-postgres", "vexlo-node"];
    },
    async runtimeTarget() {
      return "linux-x64";
    },
    async fetchDownloadInfo(releaseId, target, branchId, kind) {
      calls.push(`info ${releaseId} ${target} ${branchId} ${kind}`);
      script.onInfo?.();
      const i = script.info ?? signed;
      return typeof i === "function" ? i() : i;
    },
    async ensureDiskSpace(n) {
      calls.push(`disk ${n}`);
      if (script.disk) throw script.disk;
    },
    async installRuntime(platform, request) {
      calls.push(`runtime ${platform} ${Object.keys(request).join(",")}`);
      return script.runtime ? script.runtime() : null;
    },
    async installRelease(request) {
      calls.push(`release ${JSON.stringify(request)}`);
      if (typeof script.outcome === "string" || script.outcome instanceof Error) throw script.outcome;
      return script.outcome ?? { status: "succeeded", failedStep: null, error: null, backupId: null, recovery: [] };
    },
  };
  return { backend, calls };
}

const app = { platform: "vexlo-edge", releaseId: "r1", installedVersion: "1.2.0" };

beforeEach(() => {
  setCancelBackend({ cancelInstall: async () => null, listenProgress: async () => () => {} });
  clearCancelMark("vexlo-edge");
  clearCancelMark("vexlo-node");
});
afterEach(() => clearCancelMark("vexlo-edge"));

describe("install flow", () => {
  it("runs the steps in order and yields the outcome as received", async () => {
    const { backend, calls } = scripted({ outcome: rolledBack });
    await expect(runInstallFlow(backend, "b1", app)).resolves.toEqual(rolledBack);
    expect(calls).toEqual([
      "log instalar vexlo-edge — clicado",
      "info r1 any b1 bundle",
      "disk 4096",
      `release {"app":"vexlo-edge","fromVersion":"1.2.0","toVersion":"1.3.0","steps":[],"releaseId":"r1","url":"u","sha256":"s","signature":"sig"}`,
      "log instalar vexlo-edge — mutação terminou em rolled_back",
    ]);
  });

  it("installs a runtime with the runtime target and its own request", async () => {
    const { backend, calls } = scripted({});
    const outcome = await runInstallFlow(backend, "b1", { platform: "vexlo-node", releaseId: "rn" });
    expect(outcome).toEqual({ status: "succeeded", failedStep: null, error: null, backupId: null, recovery: [] });
    expect(calls).toEqual([
      "log instalar vexlo-node — clicado",
      "info rn linux-x64 b1 bundle",
      "disk 4096",
      "runtime vexlo-node version,releaseId,url,sha256,signature",
      "log instalar vexlo-node ok (runtime)",
    ]);
  });

  it.each([
    [
      "no release",
      { platform: "vexlo-edge", releaseId: null },
      {},
      "release sem artefato publicado",
      ["log instalar vexlo-edge — clicado"],
    ],
    [
      "cloud error",
      app,
      { info: () => Promise.reject(new Error("Release não encontrado")) },
      "Release não encontrado",
      ["info r1 any b1 bundle"],
    ],
    [
      "disk full",
      app,
      { disk: "espaço insuficiente em disco" },
      "espaço insuficiente em disco",
      ["info r1 any b1 bundle", "disk 4096"],
    ],
    [
      "unsigned",
      app,
      { info: { ...signed, signature: null } },
      "esta versão foi publicada sem assinatura e não pode ser instalada",
      ["info r1 any b1 bundle", "disk 4096"],
    ],
    [
      "empty signature",
      app,
      { info: { ...signed, signature: "" } },
      "esta versão foi publicada sem assinatura e não pode ser instalada",
      ["info r1 any b1 bundle", "disk 4096"],
    ],
    [
      "backend error",
      app,
      { outcome: "já existe uma instalação de vexlo-edge em andamento" },
      "já existe uma instalação de vexlo-edge em andamento",
      ["info r1 any b1 bundle", "disk 4096"],
    ],
    [
      "a failure naming a cancelled file",
      app,
      { outcome: kindedError("erro de arquivo: No such file or directory (os error 2): /tmp/pedido-cancelado.zip", "io") },
      "erro de arquivo: No such file or directory (os error 2): /tmp/pedido-cancelado.zip",
      ["info r1 any b1 bundle", "disk 4096"],
    ],
  ] as const)("fails on %s without installing", async (_name, item, script, text, before) => {
    const { backend, calls } = scripted(script as Script);
    await expect(runInstallFlow(backend, "b1", item)).rejects.toSatisfy((e: unknown) => (e instanceof Error ? e.message : e) === text);
    expect(calls.filter((c) => !c.startsWith("log ") && !c.startsWith("release"))).toEqual(
      before.filter((c) => !c.startsWith("log ")),
    );
    expect(calls.at(-1)).toBe(`log instalar ${item.platform} FALHOU antes de terminar: ${text}`);
  });

  it.each([
    ["while asking the cloud", { onInfo: () => void requestCancel("vexlo-edge") }],
    ["a runtime install answering cancelled", { outcome: cancellationError("cancelado pelo usuário") }],
    ["the backend answering cancelled in words that do not say so", { outcome: kindedError("download interrompido", "cancelled") }],
  ])("a cancel %s yields the cancelled outcome", async (_name, script) => {
    const { backend, calls } = scripted(script as Script);
    await expect(runInstallFlow(backend, "b1", app)).resolves.toMatchObject({ status: "cancelled", recovery: [] });
    expect(calls.at(-1)).toBe("log instalar vexlo-edge — cancelado pela loja");
  });

  // Its restart would cut the install: nothing of it starts, and the card says why.
  it("is refused while the launcher updates itself, for an app and a runtime", async () => {
    useLauncherUpdateGateStore.getState().setUpdating(true);
    try {
      for (const item of [app, { platform: "vexlo-node", releaseId: "rn" }]) {
        const { backend, calls } = scripted({});
        await expect(runInstallFlow(backend, "b1", item)).rejects.toThrow(
          "o launcher está se atualizando; instale depois que ele reabrir",
        );
        expect(calls).toEqual([
          `log instalar ${item.platform} — clicado`,
          `log instalar ${item.platform} FALHOU antes de terminar: o launcher está se atualizando; instale depois que ele reabrir`,
        ]);
      }
    } finally {
      useLauncherUpdateGateStore.getState().setUpdating(false);
    }
  });

  it("a cancel at the first checkpoint stops before any install work", async () => {
    const { backend, calls } = scripted({ onInfo: () => void requestCancel("vexlo-edge") });
    await runInstallFlow(backend, "b1", app);
    expect(calls.some((c) => c.startsWith("release") || c.startsWith("runtime"))).toBe(false);
  });

  it("a mark left from an earlier cancel is cleared by the next start", async () => {
    await requestCancel("vexlo-edge");
    const { backend } = scripted({});
    await expect(runInstallFlow(backend, "b1", app)).resolves.toMatchObject({ status: "succeeded" });
  });

  it("an app waits for pending runtime installs, also failed ones", async () => {
    let failRuntime!: (e: string) => void;
    const runtimeScript = scripted({ runtime: () => new Promise((_r, reject) => (failRuntime = reject)) });
    const runtimeFlow = runInstallFlow(runtimeScript.backend, "b1", { platform: "vexlo-node", releaseId: "rn" });
    for (let i = 0; i < 20 && !failRuntime; i++) await new Promise((r) => setTimeout(r, 0));
    expect(pendingRuntimeInstalls()).toBe(1);
    const appScript = scripted({});
    const appFlow = runInstallFlow(appScript.backend, "b1", app);
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
    expect(appScript.calls.some((c) => c.startsWith("release"))).toBe(false);
    failRuntime("download falhou");
    await expect(runtimeFlow).rejects.toBe("download falhou");
    await expect(appFlow).resolves.toMatchObject({ status: "succeeded" });
    expect(appScript.calls.some((c) => c.startsWith("release"))).toBe(true);
    expect(pendingRuntimeInstalls()).toBe(0);
  });
});

describe("download information", () => {
  it.each([
    ["signed", signed, null, "assinatura presente"],
    ["unsigned", { ...signed, signature: null }, null, "assinatura AUSENTE"],
    ["refused", null, new Error("Release não encontrado"), null],
  ])("%s", async (_name, answer, failure, state) => {
    const lines: string[] = [];
    const paths: string[] = [];
    const deps = {
      logLine: async (l: string) => void lines.push(l),
      cloudGet: async (path: string) => {
        paths.push(path);
        if (failure) throw failure;
        return answer!;
      },
    };
    const run = fetchDownloadInfoWith(deps, "r 1", "any", "b1");
    if (failure) await expect(run).rejects.toBe(failure);
    else await expect(run).resolves.toEqual(answer);
    expect(paths).toEqual(["/me/releases/r%201/download?target=any&kind=bundle&customerCompanyBranchId=b1"]);
    expect(lines).toEqual([
      "download r 1 target=any kind=bundle — pedindo ao cloud…",
      state ? `download r 1 — cloud respondeu 1.3.0, 4096 bytes, ${state}` : "download r 1 FALHOU: Release não encontrado",
    ]);
  });
});

describe("download information route", () => {
  const route = async (id: string, branch?: string | null) => {
    const paths: string[] = [];
    const lines: string[] = [];
    const deps = {
      logLine: async (l: string) => void lines.push(l),
      cloudGet: async (path: string) => {
        paths.push(path);
        return signed;
      },
    };
    const failure = await fetchDownloadInfoWith(deps, id, "any", branch, "apk").then(
      () => null,
      (e: unknown) => (e instanceof Error ? e.message : e),
    );
    return { paths, lines, failure };
  };

  it.each([
    ["r1", "b1", "/me/releases/r1/download?target=any&kind=apk&customerCompanyBranchId=b1"],
    ["r1", null, "/me/releases/r1/download?target=any&kind=apk"],
    ["../admin?x=1#y", undefined, "/me/releases/..%2Fadmin%3Fx%3D1%23y/download?target=any&kind=apk"],
  ])("release %j, branch %j", async (id, branch, path) => expect((await route(id, branch)).paths).toEqual([path]));

  it.each([".", ".."])("refuses the dot segment %j before asking the cloud", async (id) => {
    const r = await route(id);
    expect(r.paths).toEqual([]);
    expect(r.failure).toBe(`release inválido: ${id}`);
    expect(r.lines.at(-1)).toBe(`download ${id} FALHOU: release inválido: ${id}`);
  });
});
