import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/bridge";
import * as commands from "./commands";
import { cancellationError, kindedError } from "./ipc";
import { listenEvent } from "./events";
import { pickFolder } from "./shell";

afterEach(() => removeFakeBridge());

const request = { url: "u", sha256: "s", app: "vexlo-edge", toVersion: "1.0.0", steps: [] };
const runtime = { url: "u", sha256: "s", version: "17.0.0" };
const artifact = { url: "u", sha256: "s", platform: "vexlo-kitchen", fileName: "a.apk", directory: "/tmp" };

// The backend reads arguments by these exact keys; anything else is a missing argument.
describe("command bindings", () => {
  it.each([
    { call: () => commands.localState(), cmd: "local_state", args: {} },
    { call: () => commands.setBranch("b-1"), cmd: "set_branch", args: { branchId: "b-1" } },
    { call: () => commands.installRelease(request), cmd: "install_release", args: { request } },
    { call: () => commands.runtimeTarget(), cmd: "runtime_target", args: {} },
    { call: () => commands.runtimePlatforms(), cmd: "runtime_platforms", args: {} },
    {
      call: () => commands.installRuntime("vexlo-node", runtime),
      cmd: "install_runtime",
      args: { platform: "vexlo-node", request: runtime },
    },
    { call: () => commands.downloadFolder(), cmd: "download_folder", args: {} },
    { call: () => commands.downloadArtifact(artifact), cmd: "download_artifact", args: { request: artifact } },
    { call: () => commands.sessionLoad(), cmd: "session_load", args: {} },
    {
      call: () => commands.sessionSave({ accessToken: "a", refreshToken: "r" }),
      cmd: "session_save",
      args: { session: { accessToken: "a", refreshToken: "r" } },
    },
    { call: () => commands.sessionClear(), cmd: "session_clear", args: {} },
    { call: () => commands.logLine("oi"), cmd: "log_line", args: { line: "oi" } },
    { call: () => commands.startApp("vexlo-edge"), cmd: "start_app", args: { platform: "vexlo-edge" } },
    { call: () => commands.stopApp("vexlo-edge"), cmd: "stop_app", args: { platform: "vexlo-edge" } },
    { call: () => commands.stopAllApps(), cmd: "stop_all_apps", args: {} },
    { call: () => commands.ensureDiskSpace(1024), cmd: "ensure_disk_space", args: { neededBytes: 1024 } },
    { call: () => commands.openAppFolder("vexlo-edge"), cmd: "open_app_folder", args: { platform: "vexlo-edge" } },
    { call: () => commands.uninstallApp("vexlo-edge"), cmd: "uninstall_app", args: { platform: "vexlo-edge" } },
    { call: () => commands.cancelInstall("vexlo-edge"), cmd: "cancel_install", args: { platform: "vexlo-edge" } },
    { call: () => commands.readAppLog("vexlo-edge"), cmd: "read_app_log", args: { platform: "vexlo-edge" } },
    { call: () => commands.appSettings("vexlo-edge"), cmd: "app_settings", args: { platform: "vexlo-edge" } },
    {
      call: () => commands.saveAppSettings("vexlo-edge", { PORT: "1" }),
      cmd: "save_app_settings",
      args: { platform: "vexlo-edge", values: { PORT: "1" } },
    },
    { call: () => commands.canCreateAdmin(), cmd: "can_create_admin", args: {} },
    { call: () => commands.createAdmin(), cmd: "create_admin", args: {} },
    { call: () => commands.adbDevices(), cmd: "adb_devices", args: {} },
    { call: () => commands.adbRestart(), cmd: "adb_restart", args: {} },
    { call: () => commands.adbInstall("SER1", "/tmp/a.apk"), cmd: "adb_install", args: { serial: "SER1", path: "/tmp/a.apk" } },
    { call: () => commands.connectUpdateGate("1.0.0", null), cmd: "connect_update_gate", args: { installed: "1.0.0", latest: null } },
    {
      call: () => commands.installDriver({ package: "p", target: "t", url: "u", sha256: "s" }),
      cmd: "install_driver",
      args: { package: "p", target: "t", url: "u", sha256: "s", signature: null },
    },
    { call: () => commands.driverFailed("p", "t"), cmd: "driver_failed", args: { package: "p", target: "t" } },
  ])("$cmd", async ({ call, cmd, args }) => {
    const bridge = installFakeBridge({ [cmd]: () => null });
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it("a failed command rejects with the backend's text as it is", async () => {
    installFakeBridge({ stop_app: () => Promise.reject("stop_app falhou: acesso negado") });
    await expect(commands.stopApp("vexlo-edge")).rejects.toBe("stop_app falhou: acesso negado");
  });

  it.each([
    {
      name: "the backend fails",
      install: () => installFakeBridge({ log_line: () => Promise.reject("LOCALAPPDATA não está definida") }),
    },
    { name: "the command is unknown", install: () => installFakeBridge({}) },
    { name: "there is no bridge", install: () => removeFakeBridge() },
  ])("log_line resolves when $name", async ({ install }) => {
    install();
    await expect(commands.logLine("x")).resolves.toBeUndefined();
  });
});

describe("errorText", () => {
  it.each([
    { error: new Error("falhou"), want: "falhou" },
    { error: "cancelado pelo usuário", want: "cancelado pelo usuário" },
    { error: 42, want: "42" },
    { error: null, want: "null" },
  ])("$error", ({ error, want }) => expect(commands.errorText(error)).toBe(want));

  // Decided by the kind beside the text, never by the words.
  it.each([
    { name: "the backend's cancel", error: kindedError("cancelado pelo usuário", "cancelled"), want: true },
    { name: "a cancel whose text lacks the word", error: kindedError("download interrompido", "cancelled"), want: true },
    { name: "the page's own cancel", error: cancellationError("cancelado pelo usuário"), want: true },
    {
      name: "a failure naming a cancelled file",
      error: kindedError("erro de arquivo: Permission denied (os error 13): /tmp/pedido-cancelado.apk", "io"),
      want: false,
    },
    { name: "a text without a kind", error: "cancelado pelo usuário", want: false },
    { name: "an error without a kind", error: new Error("download cancelado"), want: false },
    { name: "a plain failure", error: kindedError("erro de arquivo: disco cheio", "io"), want: false },
  ])("isCancellation: $name", ({ error, want }) => expect(commands.isCancellation(error)).toBe(want));

  it("a failed call through the bridge carries the backend's kind beside its text", async () => {
    installFakeBridge({ download_artifact: () => Promise.reject(kindedError("download interrompido", "cancelled")) });
    const failure = await commands.downloadArtifact(artifact).catch((e: unknown) => e);
    expect(commands.errorText(failure)).toBe("download interrompido");
    expect(commands.isCancellation(failure)).toBe(true);
  });
});

describe("listenEvent", () => {
  it("hands the payload to the handler until unsubscribed", async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const unlisten = await listenEvent("download-progress", (e) => seen.push(e.payload));
    bridge.emit("download-progress", { platform: "vexlo-edge", downloaded: 10, total: null });
    bridge.emit("driver:ensure", { package: "p", target: "t" });
    unlisten();
    bridge.emit("download-progress", { platform: "vexlo-edge", downloaded: 20, total: null });
    expect(seen).toEqual([{ platform: "vexlo-edge", downloaded: 10, total: null }]);
  });
});

describe("pickFolder", () => {
  it.each([
    { title: undefined, answer: "/home/loja", args: { directory: true, multiple: false }, want: "/home/loja" },
    { title: "Onde salvar o APK", answer: null, args: { directory: true, multiple: false, title: "Onde salvar o APK" }, want: null },
  ])("$title -> $want", async ({ title, answer, args, want }) => {
    const bridge = installFakeBridge({ "plugin:dialog|open": () => answer });
    await expect(pickFolder(title)).resolves.toBe(want);
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([args]);
  });
});
