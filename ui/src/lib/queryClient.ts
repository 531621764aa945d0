import { QueryClient } from "@tanstack/react-query";
import { ApiError, isSessionChanged } from "./cloud";
import { installRoot } from "./queryKeys";

export const DEFAULT_STALE_TIME_MS = 30_000;
export const MAX_RETRIES = 2;

// A cloud answer below 500 is the cloud's decision and asking again changes
// nothing; network failures, backend error texts and server faults may pass.
export function shouldRetry(failureCount: number, error: unknown): boolean {
  if (error instanceof ApiError && error.status < 500) return false;
  // The session it was asked for has ended: no one wants its answer.
  if (isSessionChanged(error)) return false;
  return failureCount < MAX_RETRIES;
}

// 1 s after the first failure, 2 s after the second (the cache's default).
export function retryDelay(failureCount: number): number {
  return Math.min(1000 * 2 ** failureCount, 30_000);
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      // The backend is on this machine: its commands run whatever the web
      // view says of the network. Cloud calls run too and fail at once, with
      // their own text, when there is no network (see the cloud client).
      queries: {
        staleTime: DEFAULT_STALE_TIME_MS,
        retry: shouldRetry,
        retryDelay,
        networkMode: "always",
      },
      mutations: { retry: false, networkMode: "always" },
    },
  });
}

export const queryClient = createQueryClient();

// An install counts as running while any mutation keyed ["install", ...] is pending.
export function isInstallRunning(client: QueryClient = queryClient): boolean {
  return client.isMutating({ mutationKey: installRoot }) > 0;
}
