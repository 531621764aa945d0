// The installs running now, each with its progress line and its cancel, for
// a screen that hides the cards (the required-update screen waits for them).
import { useMutationState } from "@tanstack/react-query";
import { installRoot } from "../../lib/queryKeys";
import { appLabel } from "../../catalog/platforms";
import { DownloadProgressBar } from "../../catalog/DownloadProgressBar";

export function useRunningInstallPlatforms(): string[] {
  const platforms = useMutationState({
    filters: { mutationKey: installRoot, status: "pending" },
    select: (mutation) => mutation.options.mutationKey?.[1],
  });
  return [...new Set(platforms.filter((p): p is string => typeof p === "string"))];
}

export function RunningInstalls() {
  const platforms = useRunningInstallPlatforms();
  if (platforms.length === 0) return null;
  return (
    <ul className="flex w-full max-w-[24rem] flex-col gap-3 text-left">
      {platforms.map((platform) => (
        <li key={platform} aria-label={`Instalação de ${appLabel({ platform, displayName: null })}`} className="card p-3">
          <p className="mb-2 text-sm text-cream">{appLabel({ platform, displayName: null })}</p>
          <DownloadProgressBar platform={platform} active preparing />
        </li>
      ))}
    </ul>
  );
}
