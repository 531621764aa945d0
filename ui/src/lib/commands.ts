// The backend's commands as the page calls them. Every binding resolves with
// the command's JSON result and rejects with an Error holding its error text
// and, as `kind`, what kind of failure it was; callers show `errorText(e)` and
// decide by `errorKind(e)`.
import { CANCELLED_KIND, errorKind, ipc } from "./ipc";

export async function invokeCommand<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await ipc().invoke(cmd, args)) as T;
}

// What to show for a failure of a command or a cloud call: an error object's
// message, else the rejected value as text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return String(error);
  } catch {
    return "erro desconhecido";
  }
}

// A cancellation is known by its kind (the launcher's or the page's own),
// whatever its text says.
export function isCancellation(error: unknown): boolean {
  return errorKind(error) === CANCELLED_KIND;
}

// Records of the answers.

export interface Session {
  accessToken: string;
  refreshToken: string;
}

export interface RunningProcess {
  pid: number;
  startedAt: string;
  url: string | null;
}

export interface MachineSpecs {
  os: string;
  osVersion: string | null;
  arch: string;
  cpuCores: number | null;
  memoryMb: number;
  diskFreeMb: number | null;
}

// An install of the app that the launcher's end cut short, and what the next
// start did about it; reported until the app's next install.
export interface InterruptedInstall {
  fromVersion: string | null;
  toVersion: string;
  status: "rolled_back" | "failed";
  recovery: string[];
  undoneAt: string;
}

export interface InstalledApp {
  platform: string;
  version: string;
  releaseId: string | null;
  installedAt: string | null;
  running: RunningProcess | null;
  interruptedInstall?: InterruptedInstall;
}

export interface RuntimeStatus {
  platform: string;
  version: string | null;
}

export interface LocalState {
  machineId: string;
  customerCompanyBranchId: string | null;
  specs: MachineSpecs;
  installed: InstalledApp[];
  runtimes: RuntimeStatus[];
}

export type AppSettingKind = "text" | "number" | "boolean" | "choice";

export interface AppSettingField {
  key: string;
  label: string;
  help: string;
  default: string;
  kind: AppSettingKind;
  options?: string[];
  value: string;
}

export interface AdminCredentials {
  username: string;
  pin: string;
}

// An install step as the cloud publishes it; passed through untouched.
export interface InstallStep {
  kind: string;
  [key: string]: unknown;
}

export interface InstallRequest {
  releaseId?: string | null;
  url: string;
  sha256: string;
  signature?: string | null;
  app: string;
  fromVersion?: string | null;
  toVersion: string;
  steps: InstallStep[];
}

export type InstallStatus = "succeeded" | "rolled_back" | "failed" | "cancelled";

export interface InstallOutcome {
  status: InstallStatus;
  failedStep: string | null;
  error: string | null;
  backupId: string | null;
  recovery: string[];
}

export interface RuntimeRequest {
  releaseId?: string | null;
  url: string;
  sha256: string;
  signature?: string | null;
  version: string;
}

export interface ArtifactRequest {
  url: string;
  sha256: string;
  signature?: string | null;
  platform: string;
  fileName: string;
  directory: string;
}

export interface DownloadedArtifact {
  path: string;
  fileName: string;
  signed: boolean;
}

export interface ConnectUpdateDecision {
  aplicar: boolean;
  motivo: string;
}

export interface AdbDevice {
  serial: string;
  state: string;
  model: string | null;
}

export interface AdbStatus {
  adbPath: string | null;
  bundled: boolean;
  devices: AdbDevice[];
}

// One binding per command the page uses (disk_free_mb, provision_database and
// rotate_database_password are the backend's own business).

export const localState = () => invokeCommand<LocalState>("local_state");

export const setBranch = (branchId: string) => invokeCommand<null>("set_branch", { branchId });

export const installRelease = (request: InstallRequest) => invokeCommand<InstallOutcome>("install_release", { request });

export const runtimeTarget = () => invokeCommand<string>("runtime_target");

export const runtimePlatforms = () => invokeCommand<string[]>("runtime_platforms");

export const installRuntime = (platform: string, request: RuntimeRequest) =>
  invokeCommand<null>("install_runtime", { platform, request });

export const downloadFolder = () => invokeCommand<string>("download_folder");

export const downloadArtifact = (request: ArtifactRequest) => invokeCommand<DownloadedArtifact>("download_artifact", { request });

export const sessionLoad = () => invokeCommand<Session | null>("session_load");

export const sessionSave = (session: Session) =>
  invokeCommand<null>("session_save", { session: { accessToken: session.accessToken, refreshToken: session.refreshToken } });

export const sessionClear = () => invokeCommand<null>("session_clear");

// The launcher log is best effort: this binding never rejects.
export async function logLine(line: string): Promise<void> {
  try {
    await invokeCommand<null>("log_line", { line });
  } catch {
    // nothing to do: a lost log line must not fail the flow that wrote it
  }
}

export const startApp = (platform: string) => invokeCommand<RunningProcess>("start_app", { platform });

export const stopApp = (platform: string) => invokeCommand<null>("stop_app", { platform });

export const stopAllApps = () => invokeCommand<string[]>("stop_all_apps");

export const ensureDiskSpace = (neededBytes: number) => invokeCommand<null>("ensure_disk_space", { neededBytes });

export const openAppFolder = (platform: string) => invokeCommand<null>("open_app_folder", { platform });

export const uninstallApp = (platform: string) => invokeCommand<null>("uninstall_app", { platform });

export const cancelInstall = (platform: string) => invokeCommand<null>("cancel_install", { platform });

export const readAppLog = (platform: string) => invokeCommand<string>("read_app_log", { platform });

export const appSettings = (platform: string) => invokeCommand<AppSettingField[]>("app_settings", { platform });

export const saveAppSettings = (platform: string, values: Record<string, string>) =>
  invokeCommand<null>("save_app_settings", { platform, values });

export const canCreateAdmin = () => invokeCommand<boolean>("can_create_admin");

export const createAdmin = () => invokeCommand<AdminCredentials>("create_admin");

export const adbDevices = () => invokeCommand<AdbStatus>("adb_devices");

export const adbRestart = () => invokeCommand<null>("adb_restart");

export const adbInstall = (serial: string, path: string) => invokeCommand<null>("adb_install", { serial, path });

export const connectUpdateGate = (installed: string | null, latest: string | null) =>
  invokeCommand<ConnectUpdateDecision>("connect_update_gate", { installed, latest });

export interface DriverInstallRequest {
  package: string;
  target: string;
  url: string;
  sha256: string;
  signature?: string | null;
}

export const installDriver = (request: DriverInstallRequest) =>
  invokeCommand<null>("install_driver", {
    package: request.package,
    target: request.target,
    url: request.url,
    sha256: request.sha256,
    signature: request.signature ?? null,
  });

export const driverFailed = (pkg: string, target: string) => invokeCommand<null>("driver_failed", { package: pkg, target });
