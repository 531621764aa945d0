// Shared pieces of the launcher-update tests: a backend that answers the
// update calls, and an app install held running in the page's cache.
import type { QueryClient } from "@tanstack/react-query";
import { installKey } from "../../lib/queryKeys";
import { installFakeBridge, type CommandAnswer } from "../../test/bridge";

export const UPDATE = { rid: 4, version: "1.6.0", currentVersion: "1.5.3", body: "Correções\nMais rápido", date: null };

export function updateBackend(overrides: Record<string, CommandAnswer> = {}) {
  return installFakeBridge({
    log_line: () => null,
    local_state: () => ({ machineId: "m", customerCompanyBranchId: null, specs: {}, installed: [], runtimes: [] }),
    "plugin:updater|check": () => UPDATE,
    "plugin:updater|download": () => ({ rid: 9 }),
    stop_all_apps: () => [],
    "plugin:updater|install": () => null,
    "plugin:process|restart": () => null,
    start_app: () => ({ pid: 1, startedAt: "t", url: null }),
    ...overrides,
  });
}

// Starts an install mutation that runs until the returned function is called.
export function holdInstall(client: QueryClient, platform = "vexlo-edge"): () => void {
  let finish!: () => void;
  const done = new Promise<void>((resolve) => (finish = resolve));
  void client
    .getMutationCache()
    .build(client, { mutationKey: installKey(platform), mutationFn: () => done })
    .execute(undefined);
  return finish;
}
