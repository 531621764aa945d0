// Services of the desktop shell itself (not backend commands): the system
// browser, the file manager, the folder picker, restarting the launcher and
// its own update. They travel the same bridge as the commands.
import { invokeCommand } from "./commands";

// Opens an address in the system's default browser.
export async function openExternal(url: string): Promise<void> {
  await invokeCommand<null>("plugin:opener|open_url", { url });
}

// Shows a file selected in its folder.
export async function revealInFolder(path: string): Promise<void> {
  await invokeCommand<null>("plugin:opener|reveal_item_in_dir", { path });
}

// Asks the user for a folder, opening at defaultPath when given; null when the
// picker was closed without one.
export async function pickFolder(title?: string, defaultPath?: string): Promise<string | null> {
  const args: Record<string, unknown> = { directory: true, multiple: false };
  if (defaultPath !== undefined) args.defaultPath = defaultPath;
  if (title !== undefined) args.title = title;
  const picked = await invokeCommand<string | string[] | null>("plugin:dialog|open", args);
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked ?? null;
}

// Starts the launcher again; on success the page goes away with the process.
export async function restartLauncher(): Promise<void> {
  await invokeCommand<null>("plugin:process|restart");
}

// Lets the user move the window by dragging the header.
export async function startDragging(): Promise<void> {
  await invokeCommand<null>("plugin:window|start_dragging");
}

// The launcher's own update, through the shell's update service. A check
// answers a handle (rid) of the update it found; a download answers one of the
// verified bytes, which install takes.
export interface LauncherUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export async function checkLauncherUpdate(): Promise<LauncherUpdate | null> {
  return (await invokeCommand<LauncherUpdate | null>("plugin:updater|check")) ?? null;
}

export async function downloadLauncherUpdate(update: LauncherUpdate): Promise<number> {
  const bytes = await invokeCommand<{ rid: number }>("plugin:updater|download", { rid: update.rid });
  return bytes.rid;
}

export async function installLauncherUpdate(update: LauncherUpdate, bytesRid: number): Promise<void> {
  await invokeCommand<null>("plugin:updater|install", { updateRid: update.rid, bytesRid });
}
