import { describe, expect, it } from "vitest";
import { cancellationError, kindedError } from "../../lib/ipc";
import {
  type ApkDownloadDeps,
  type ApkItem,
  type ArtifactRequest,
  type DownloadInfoLike,
  type SavedApk,
  type UsbInstallDeps,
  downloadApk,
  runApkDownload,
  runUsbInstall,
} from "./apkFlows";

const kitchen: ApkItem = {
  platform: "vexlo-kitchen",
  displayName: "Vexlo Cozinha",
  latestVersion: "2.3.1",
  releaseId: "rel-231",
};

const info: DownloadInfoLike = {
  version: "2.3.1",
  url: "http://127.0.0.1:9/kitchen.APK?t=1",
  sha256: "cd".repeat(32),
  signature: "untrusted comment: signature\nRW...",
};

interface Script {
  info?: DownloadInfoLike | Error;
  picker?: string | null;
  cancelled?: boolean;
  artifact?: Error;
  adb?: Error;
}

function deps(s: Script) {
  const calls: string[] = [];
  const requests: ArtifactRequest[] = [];
  const log: string[] = [];
  const pickerArgs: unknown[] = [];
  const d: ApkDownloadDeps & UsbInstallDeps = {
    clearCancelMark: (p) => void calls.push(`clear ${p}`),
    downloadFolder: async () => (calls.push("download_folder"), "/home/loja/Downloads"),
    pickFolder: async (o) => {
      pickerArgs.push(o);
      calls.push("picker");
      return s.picker === undefined ? "/media/pendrive" : s.picker;
    },
    downloadInfo: async (id) => {
      calls.push(`info ${id}`);
      if (s.info instanceof Error) throw s.info;
      return s.info ?? info;
    },
    throwIfCancelled: () => {
      if (s.cancelled) throw cancellationError("cancelado pelo usuário");
    },
    downloadArtifact: async (r) => {
      requests.push(r);
      calls.push("download_artifact");
      if (s.artifact) throw s.artifact;
      return { path: `${r.directory}/${r.fileName}`, fileName: r.fileName, signed: r.signature !== null };
    },
    adbInstall: async ({ serial, path }) => {
      calls.push(`adb_install ${serial} ${path}`);
      if (s.adb) throw s.adb;
      return null;
    },
    log: async (line) => void log.push(line),
  };
  return { d, calls, requests, log, pickerArgs };
}

describe("Baixar APK", () => {
  const cases: {
    name: string;
    item?: ApkItem;
    script: Script;
    result: "file" | "null" | string;
    calls: string[];
    log: string[];
  }[] = [
    {
      name: "saves into the chosen folder",
      script: {},
      result: "file",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231", "download_artifact"],
      log: ["baixar vexlo-kitchen ok — /media/pendrive/vexlo-kitchen-2.3.1.apk"],
    },
    {
      name: "picker cancelled: nothing downloaded or logged",
      script: { picker: null },
      result: "null",
      calls: ["clear vexlo-kitchen", "download_folder", "picker"],
      log: [],
    },
    {
      name: "cancelled at the checkpoint: silent, logged",
      script: { cancelled: true },
      result: "null",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231"],
      log: ["baixar vexlo-kitchen — cancelado pela loja"],
    },
    {
      name: "cancelled by the backend during the download",
      script: { artifact: cancellationError("cancelado pelo usuário") },
      result: "null",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231", "download_artifact"],
      log: ["baixar vexlo-kitchen — cancelado pela loja"],
    },
    {
      name: "cancelled by the backend in words that do not say so",
      script: { artifact: kindedError("download interrompido", "cancelled") },
      result: "null",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231", "download_artifact"],
      log: ["baixar vexlo-kitchen — cancelado pela loja"],
    },
    {
      name: "a failure naming a cancelled file is a failure",
      script: { artifact: kindedError("erro de arquivo: Permission denied (os error 13): /media/pedido-cancelado.apk", "io") },
      result: "erro de arquivo: Permission denied (os error 13): /media/pedido-cancelado.apk",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231", "download_artifact"],
      log: ["baixar vexlo-kitchen FALHOU: erro de arquivo: Permission denied (os error 13): /media/pedido-cancelado.apk"],
    },
    {
      name: "digest mismatch fails with its text",
      script: { artifact: new Error("SHA-256 não confere") },
      result: "SHA-256 não confere",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231", "download_artifact"],
      log: ["baixar vexlo-kitchen FALHOU: SHA-256 não confere"],
    },
    {
      name: "no release published",
      item: { ...kitchen, releaseId: null },
      script: {},
      result: "release sem artefato publicado",
      calls: ["clear vexlo-kitchen"],
      log: ["baixar vexlo-kitchen FALHOU: release sem artefato publicado"],
    },
    {
      name: "an unsigned release is saved all the same",
      script: { info: { ...info, signature: null } },
      result: "file",
      calls: ["clear vexlo-kitchen", "download_folder", "picker", "info rel-231", "download_artifact"],
      log: ["baixar vexlo-kitchen ok — /media/pendrive/vexlo-kitchen-2.3.1.apk"],
    },
  ];

  it.each(cases)("$name", async (c) => {
    const r = deps(c.script);
    const run = runApkDownload(c.item ?? kitchen, r.d);
    if (c.result === "file") {
      const saved = await run;
      expect(saved).toMatchObject({ path: "/media/pendrive/vexlo-kitchen-2.3.1.apk", releaseId: "rel-231", version: "2.3.1" });
    } else if (c.result === "null") {
      expect(await run).toBeNull();
    } else {
      await expect(run).rejects.toThrow(c.result);
    }
    expect(r.calls).toEqual(c.calls);
    expect(r.log).toEqual(c.log);
  });

  it("asks for the folder with the default and the app's name", async () => {
    const r = deps({});
    await runApkDownload({ ...kitchen, displayName: null }, r.d);
    expect(r.pickerArgs).toEqual([{ directory: true, defaultPath: "/home/loja/Downloads", title: "Onde salvar o vexlo-kitchen" }]);
    expect(r.requests).toEqual([
      {
        platform: "vexlo-kitchen",
        fileName: "vexlo-kitchen-2.3.1.apk",
        directory: "/media/pendrive",
        url: info.url,
        sha256: info.sha256,
        signature: info.signature,
      },
    ]);
  });
});

function saved(over: Partial<SavedApk> = {}): SavedApk {
  return {
    path: "/media/pendrive/vexlo-kitchen-2.3.1.apk",
    fileName: "vexlo-kitchen-2.3.1.apk",
    signed: true,
    releaseId: "rel-231",
    version: "2.3.1",
    ...over,
  };
}

describe("USB install", () => {
  const cases: {
    name: string;
    item?: ApkItem;
    card?: SavedApk | null;
    dialog?: SavedApk | null;
    script?: Script;
    error?: string;
    calls: string[];
    kept: string | null;
  }[] = [
    {
      name: "uses the card's current download",
      card: saved(),
      calls: ["clear vexlo-kitchen", "adb_install R58 /media/pendrive/vexlo-kitchen-2.3.1.apk"],
      kept: "/media/pendrive/vexlo-kitchen-2.3.1.apk",
    },
    {
      name: "no file yet: downloads into the default folder without a picker",
      calls: [
        "clear vexlo-kitchen",
        "download_folder",
        "info rel-231",
        "download_artifact",
        "adb_install R58 /home/loja/Downloads/vexlo-kitchen-2.3.1.apk",
      ],
      kept: "/home/loja/Downloads/vexlo-kitchen-2.3.1.apk",
    },
    {
      name: "the dialog's own file serves the next device",
      dialog: saved({ path: "/home/loja/Downloads/vexlo-kitchen-2.3.1.apk" }),
      calls: ["clear vexlo-kitchen", "adb_install R58 /home/loja/Downloads/vexlo-kitchen-2.3.1.apk"],
      kept: "/home/loja/Downloads/vexlo-kitchen-2.3.1.apk",
    },
    {
      name: "a file of an older version is not reused",
      item: { ...kitchen, latestVersion: "2.4.0", releaseId: "rel-240" },
      card: saved(),
      dialog: saved(),
      script: { info: { ...info, version: "2.4.0" } },
      calls: [
        "clear vexlo-kitchen",
        "download_folder",
        "info rel-240",
        "download_artifact",
        "adb_install R58 /home/loja/Downloads/vexlo-kitchen-2.4.0.apk",
      ],
      kept: "/home/loja/Downloads/vexlo-kitchen-2.4.0.apk",
    },
    {
      name: "a file of another release with the same version is not reused",
      card: saved({ releaseId: "rel-old" }),
      calls: [
        "clear vexlo-kitchen",
        "download_folder",
        "info rel-231",
        "download_artifact",
        "adb_install R58 /home/loja/Downloads/vexlo-kitchen-2.3.1.apk",
      ],
      kept: "/home/loja/Downloads/vexlo-kitchen-2.3.1.apk",
    },
    {
      name: "an unsigned release is refused before any download",
      script: { info: { ...info, signature: "" } },
      error: "esta versão foi publicada sem assinatura e não pode ser instalada",
      calls: ["clear vexlo-kitchen", "download_folder", "info rel-231"],
      kept: null,
    },
    {
      name: "an unsigned file saved by Baixar APK is refused",
      card: saved({ signed: false }),
      error: "esta versão foi publicada sem assinatura e não pode ser instalada",
      calls: ["clear vexlo-kitchen"],
      kept: null,
    },
    {
      name: "a cancelled download is shown as a failure and keeps no file",
      script: { artifact: cancellationError("cancelado pelo usuário") },
      error: "cancelado pelo usuário",
      calls: ["clear vexlo-kitchen", "download_folder", "info rel-231", "download_artifact"],
      kept: null,
    },
    {
      name: "adb refuses: the file stays for the next attempt",
      card: saved(),
      script: { adb: new Error("o arquivo /media/pendrive/vexlo-kitchen-2.3.1.apk não existe mais") },
      error: "o arquivo /media/pendrive/vexlo-kitchen-2.3.1.apk não existe mais",
      calls: ["clear vexlo-kitchen", "adb_install R58 /media/pendrive/vexlo-kitchen-2.3.1.apk"],
      kept: "/media/pendrive/vexlo-kitchen-2.3.1.apk",
    },
  ];

  it.each(cases)("$name", async (c) => {
    const r = deps(c.script ?? {});
    let kept: SavedApk | null = null;
    const run = runUsbInstall(
      "R58",
      c.item ?? kitchen,
      { card: c.card ?? null, dialog: c.dialog ?? null, keep: (f) => (kept = f) },
      r.d,
    );
    if (c.error) await expect(run).rejects.toThrow(c.error);
    else await run;
    expect(r.calls).toEqual(c.calls);
    expect((kept as SavedApk | null)?.path ?? null).toBe(c.kept);
  });

  it("logs which file goes to which device", async () => {
    const r = deps({});
    await runUsbInstall("R58", kitchen, { card: saved(), dialog: null, keep: () => {} }, r.d);
    expect(r.log).toEqual(["adb vexlo-kitchen → R58: /media/pendrive/vexlo-kitchen-2.3.1.apk"]);
  });
});

describe("one download per platform", () => {
  it("a USB install waits for a running Baixar APK and uses its file", async () => {
    let finish!: () => void;
    const gate = new Promise<void>((res) => (finish = res));
    const slow = deps({});
    const slowDeps = {
      ...slow.d,
      downloadArtifact: async (req: ArtifactRequest) => {
        await gate;
        return slow.d.downloadArtifact(req);
      },
    };
    const card = downloadApk(kitchen, "/media/pendrive", slowDeps);
    const usb = deps({});
    const install = runUsbInstall("R58", kitchen, { card: null, dialog: null, keep: () => {} }, usb.d);
    await Promise.resolve();
    finish();
    await card;
    await install;
    expect(usb.calls).toEqual(["clear vexlo-kitchen", "adb_install R58 /media/pendrive/vexlo-kitchen-2.3.1.apk"]);
  });

  it("two downloads of one platform never overlap", async () => {
    const active: number[] = [];
    let now = 0;
    let release: (() => void)[] = [];
    const d = deps({}).d;
    const tracked = {
      ...d,
      downloadArtifact: async (req: ArtifactRequest) => {
        now += 1;
        active.push(now);
        await new Promise<void>((res) => release.push(res));
        now -= 1;
        return d.downloadArtifact(req);
      },
    };
    const a = downloadApk(kitchen, "/a", tracked);
    const b = downloadApk(kitchen, "/b", tracked);
    for (let i = 0; i < 20 && release.length === 0; i++) await Promise.resolve();
    release.shift()!();
    await a;
    for (let i = 0; i < 20 && release.length === 0; i++) await Promise.resolve();
    release.shift()!();
    await b;
    expect(active).toEqual([1, 1]);
    release = [];
  });
});
