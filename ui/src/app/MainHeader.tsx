import { ArrowPathIcon, ArrowRightStartOnRectangleIcon } from "@heroicons/react/24/outline";
import { Suspense, type MouseEvent } from "react";
import { Button } from "../components/Button";
import { Wordmark } from "../components/Wordmark";
import { classNames } from "../lib/classNames";
import { lazyPart } from "../lib/lazyParts";
import { startDragging } from "../lib/shell";
import { useAuthStore } from "../stores/auth";
import { useRefreshAll } from "../catalog/queries";

// The launcher's update offer and its dialog come in a chunk of their own.
const LauncherUpdateButton = lazyPart(() =>
  import("../features/launcher-update/LauncherUpdateButton").then((m) => m.LauncherUpdateButton),
);

// The header moves the window; its controls keep their clicks.
function dragWindow(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  if (!(event.target instanceof HTMLElement) || !event.target.hasAttribute("data-drag-region")) return;
  void startDragging().catch(() => undefined);
}

export function MainHeader() {
  const user = useAuthStore((s) => s.user);
  const clearAuth = useAuthStore((s) => s.clearAuth);
  const { refreshAll, isBusy } = useRefreshAll();
  const who = user?.email || user?.name || "";

  return (
    <header
      data-drag-region
      onMouseDown={dragWindow}
      className="flex h-14 shrink-0 items-center justify-between gap-4 border-b border-hairline bg-base/80 px-4 backdrop-blur"
    >
      <div data-drag-region className="flex min-w-0 items-center gap-3">
        <Wordmark />
        <span aria-hidden="true" className="hidden h-4 w-px bg-hairline-strong sm:block" />
        <span className="hidden truncate text-sm text-cream-faint sm:block">{who}</span>
      </div>
      <div className="flex items-center gap-1">
        <Suspense fallback={null}>
          <LauncherUpdateButton />
        </Suspense>
        <Button
          variant="ghost"
          size="icon"
          title="Procurar versões novas"
          aria-label="Procurar versões novas"
          disabled={isBusy}
          onClick={refreshAll}
        >
          <ArrowPathIcon aria-hidden="true" className={classNames("size-4", isBusy && "animate-spin")} />
        </Button>
        <Button variant="ghost" size="sm" onClick={clearAuth}>
          <ArrowRightStartOnRectangleIcon aria-hidden="true" className="size-4" />
          Sair
        </Button>
      </div>
    </header>
  );
}
