import { joinClasses } from "../lib/joinClasses";
import { Suspense } from "react";
import { lazyPart } from "../lib/lazyParts";
import { useDownloadProgress } from "./downloadProgress";
import { progressView } from "./progress";

const CancelDownloadDialog = lazyPart(() => import("./CancelDownloadDialog").then((m) => m.CancelDownloadDialog));

export function DownloadProgressBar({
  platform,
  active,
  preparing = false,
}: {
  platform: string;
  active: boolean;
  preparing?: boolean;
}) {
  const payload = useDownloadProgress(platform, active);
  const view = progressView(payload, active, preparing);
  if (!view) return null;
  const determinate = view.percent !== null && !view.finishing;
  return (
    <div className="flex items-center gap-2" data-testid="download-progress">
      <div className="min-w-0 flex-1">
        <div
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={determinate ? view.percent! : undefined}
          className="relative h-1 overflow-hidden rounded-full bg-raised-2"
        >
          <div
            className={joinClasses(
              "absolute inset-y-0 left-0 rounded-full bg-copper",
              determinate ? "transition-[width] duration-300" : "w-1/3 animate-pulse",
            )}
            style={determinate ? { width: `${view.percent}%` } : undefined}
          />
        </div>
        <p className="mt-1 text-[11px] tabular-nums text-cream-faint">{view.caption}</p>
      </div>
      {!view.finishing && (
        <Suspense fallback={null}>
          <CancelDownloadDialog platform={platform} />
        </Suspense>
      )}
    </div>
  );
}
