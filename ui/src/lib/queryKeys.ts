// Every query and mutation key of the page, built here and nowhere else: a
// filter, an invalidation or a test that spells a key by hand drifts from the
// query it means and then silently matches nothing.

// Cloud answers are kept per session (one signed-in account each), so one
// account's answer can never serve another; the bare roots name them all.
export const catalogRoot = ["catalog"] as const;
export const catalogKey = (session: number) => ["catalog", session] as const;
export const heartbeatRoot = ["heartbeat"] as const;
export const heartbeatKey = (session: number, branchId: string) => ["heartbeat", session, branchId] as const;

// The queries whose data comes from the cloud for the signed-in account.
export const cloudQueryRoots: readonly (readonly string[])[] = [catalogRoot, heartbeatRoot];

// This machine's state and the launcher's own update, from the backend.
export const localStateKey = ["local-state"] as const;
export const launcherUpdateKey = ["launcher-update"] as const;

// One install flow of a platform; the root matches an install of any platform.
export const installRoot = ["install"] as const;
export const installKey = (platform: string) => ["install", platform] as const;

// What an app's dialogs read from the backend.
export const appLogKey = (platform: string) => ["app-log", platform] as const;
export const appSettingsKey = (platform: string) => ["app-settings", platform] as const;
export const canCreateAdminKey = ["can-create-admin"] as const;

// The Android devices adb sees.
export const adbDevicesKey = ["adb-devices"] as const;
