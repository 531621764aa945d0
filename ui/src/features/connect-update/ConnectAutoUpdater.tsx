import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useRef } from "react";
import { connectUpdateGate, logLine } from "../../lib/commands";
import { installRoot } from "../../lib/queryKeys";
import { SLOW_POLL_MS } from "../../lib/settings";
import { isLauncherUpdating } from "../../stores/launcherUpdateGate";
import {
  type ConnectorItem,
  FIRST_CHECK_DELAY_MS,
  type InstallOutcomeLike,
  type UpdaterMemory,
  runAutoUpdateCheck,
} from "./autoUpdateCheck";

export interface ConnectAutoUpdaterProps<I extends ConnectorItem> {
  // The section's merged app list and its install operation for the connector;
  // a check always reads the latest of both.
  items: readonly I[];
  install: (item: I) => Promise<InstallOutcomeLike | null | undefined>;
  firstCheckDelayMs?: number;
  slowPollMs?: number;
}

// Keeps a branch's connector up to date while its section is shown. Draws nothing.
export function ConnectAutoUpdater<I extends ConnectorItem>({
  items,
  install,
  firstCheckDelayMs = FIRST_CHECK_DELAY_MS,
  slowPollMs = SLOW_POLL_MS,
}: ConnectAutoUpdaterProps<I>) {
  const client = useQueryClient();
  const latest = useRef({ items, install });
  useLayoutEffect(() => {
    latest.current = { items, install };
  });

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // A new mounting forgets postponements and failed versions.
    const memory: UpdaterMemory = { postponements: 0, failedVersion: null };
    const timing = { firstDelayMs: firstCheckDelayMs, slowPollMs };
    const deps = {
      // The launcher's own update counts as one: its restart would cut the install.
      snapshot: () => ({
        items: latest.current.items,
        runningInstalls: client.isMutating({ mutationKey: installRoot }) + (isLauncherUpdating() ? 1 : 0),
      }),
      gate: connectUpdateGate,
      install: (item: I) => latest.current.install(item),
      log: logLine,
    };
    const check = async () => {
      timer = undefined;
      let next = slowPollMs;
      try {
        next = await runAutoUpdateCheck(memory, deps, timing);
      } catch {
        // a check never throws on its own; keep the schedule whatever happens
      }
      if (alive) timer = setTimeout(check, next);
    };
    timer = setTimeout(check, firstCheckDelayMs);
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [client, firstCheckDelayMs, slowPollMs]);

  return null;
}
