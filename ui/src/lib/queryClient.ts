import { QueryClient } from "@tanstack/react-query";
import { ApiError } from "./cloud";

export const DEFAULT_STALE_TIME_MS = 30_000;
export const MAX_RETRIES = 2;

// A cloud answer below 500 is the cloud's decision and asking again changes
// nothing; network failures, backend error texts and server faults may pass.
export function shouldRetry(failureCount: number, error: unknown): boolean {
  if (error instanceof ApiError && error.status < 500) return false;
  return failureCount < MAX_RETRIES;
}

// 1 s after the first failure, 2 s after the second (the cache's default).
export function retryDelay(failureCount: number): number {
  return Math.min(1000 * 2 ** failureCount, 30_000);
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: DEFAULT_STALE_TIME_MS,
        retry: shouldRetry,
        retryDelay,
      },
      mutations: { retry: false },
    },
  });
}

export const queryClient = createQueryClient();

// An install counts as running while any mutation keyed ["install", ...] is pending.
export function isInstallRunning(client: QueryClient = queryClient): boolean {
  return client.isMutating({ mutationKey: ["install"] }) > 0;
}
