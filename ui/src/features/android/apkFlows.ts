// The two ways an Android app's APK leaves the cloud: "Baixar APK" into a
// folder the user picks, and the USB install, which downloads into the
// default folder when it has no usable file yet. Both are kept apart from
// React so their steps can be driven with plain functions in tests.
import { errorText, isCancellation } from "../../lib/commands";
import { NO_RELEASE, UNSIGNED_REFUSED } from "../../catalog/downloadInfo";
import { apkFileName } from "./apkFileName";

export interface ApkItem {
  platform: string;
  displayName?: string | null;
  latestVersion?: string | null;
  releaseId?: string | null;
}

export interface DownloadInfoLike {
  version: string;
  url: string;
  sha256: string;
  signature?: string | null;
}

export interface DownloadedArtifact {
  path: string;
  fileName: string;
  signed: boolean;
}

export interface ArtifactRequest {
  platform: string;
  fileName: string;
  directory: string;
  url: string;
  sha256: string;
  signature: string | null;
}

// A saved file remembers which release and version it holds, so a later USB
// install can tell whether it is still the one to put on a phone.
export interface SavedApk extends DownloadedArtifact {
  releaseId: string;
  version: string;
}

export interface DownloadDeps {
  // The platform's cancel gives the cloud call up at once.
  downloadInfo(releaseId: string, platform: string): Promise<DownloadInfoLike>;
  throwIfCancelled(platform: string): void;
  downloadArtifact(request: ArtifactRequest): Promise<DownloadedArtifact>;
}

// One download of a platform at a time: the backend keeps one cancel flag
// and one progress stream per platform, so a second download of the same
// platform waits for the first to end.
const inFlight = new Map<string, Promise<SavedApk>>();

export function apkDownloadInFlight(platform: string): Promise<SavedApk> | undefined {
  return inFlight.get(platform);
}

export async function downloadApk(
  item: ApkItem,
  folder: string,
  deps: DownloadDeps,
  options: { requireSignature?: boolean } = {},
): Promise<SavedApk> {
  const releaseId = item.releaseId;
  if (!releaseId) throw new Error(NO_RELEASE);
  for (let running = inFlight.get(item.platform); running; running = inFlight.get(item.platform)) {
    await running.catch(() => undefined);
  }
  const work = (async (): Promise<SavedApk> => {
    const info = await deps.downloadInfo(releaseId, item.platform);
    if (options.requireSignature && !info.signature) throw new Error(UNSIGNED_REFUSED);
    deps.throwIfCancelled(item.platform);
    const saved = await deps.downloadArtifact({
      platform: item.platform,
      fileName: apkFileName(item.platform, info.version, info.url),
      directory: folder,
      url: info.url,
      sha256: info.sha256,
      signature: info.signature ? info.signature : null,
    });
    return { ...saved, releaseId, version: info.version };
  })();
  inFlight.set(item.platform, work);
  try {
    return await work;
  } finally {
    if (inFlight.get(item.platform) === work) inFlight.delete(item.platform);
  }
}

export interface ApkDownloadDeps extends DownloadDeps {
  clearCancelMark(platform: string): void;
  downloadFolder(): Promise<string>;
  pickFolder(options: { directory: true; defaultPath: string; title: string }): Promise<string | string[] | null>;
  log(line: string): Promise<void>;
}

// "Baixar APK": null when the user cancelled the picker or the download.
export async function runApkDownload(item: ApkItem, deps: ApkDownloadDeps): Promise<SavedApk | null> {
  deps.clearCancelMark(item.platform);
  try {
    if (!item.releaseId) throw new Error(NO_RELEASE);
    const defaultPath = await deps.downloadFolder();
    const folder = await deps.pickFolder({
      directory: true,
      defaultPath,
      title: `Onde salvar o ${item.displayName ?? item.platform}`,
    });
    if (typeof folder !== "string") return null;
    const saved = await downloadApk(item, folder, deps);
    await deps.log(`baixar ${item.platform} ok — ${saved.path}`);
    return saved;
  } catch (error) {
    if (isCancellation(error)) {
      await deps.log(`baixar ${item.platform} — cancelado pela loja`);
      return null;
    }
    const text = errorText(error);
    await deps.log(`baixar ${item.platform} FALHOU: ${text}`);
    throw new Error(text, { cause: error });
  }
}

// A file is reused only while it holds the release the card offers now.
export function isCurrentApk(file: SavedApk | null | undefined, item: ApkItem): file is SavedApk {
  if (!file || !item.releaseId || file.releaseId !== item.releaseId) return false;
  return item.latestVersion == null || file.version === item.latestVersion;
}

export interface UsbInstallDeps extends DownloadDeps {
  clearCancelMark(platform: string): void;
  downloadFolder(): Promise<string>;
  adbInstall(args: { serial: string; path: string }): Promise<unknown>;
  log(line: string): Promise<void>;
}

export interface UsbFiles {
  // The card's last "Baixar APK" result and the dialog's own last file.
  card: SavedApk | null;
  dialog: SavedApk | null;
  // Keeps the file the install uses as the dialog's own, before adb runs.
  keep(file: SavedApk): void;
}

// Installs on one device; rejects with the text to show.
export async function runUsbInstall(serial: string, item: ApkItem, files: UsbFiles, deps: UsbInstallDeps): Promise<SavedApk> {
  deps.clearCancelMark(item.platform);
  let file: SavedApk | null = isCurrentApk(files.card, item) ? files.card : isCurrentApk(files.dialog, item) ? files.dialog : null;
  if (!file) {
    // A "Baixar APK" of this platform still running gives its file when it ends.
    const running = apkDownloadInFlight(item.platform);
    if (running) {
      const got = await running.catch(() => null);
      if (isCurrentApk(got, item)) file = got;
    }
  }
  if (!file) {
    const folder = await deps.downloadFolder();
    file = await downloadApk(item, folder, deps, { requireSignature: true });
  }
  if (!file.signed) throw new Error(UNSIGNED_REFUSED);
  files.keep(file);
  await deps.log(`adb ${item.platform} → ${serial}: ${file.path}`);
  await deps.adbInstall({ serial, path: file.path });
  return file;
}
