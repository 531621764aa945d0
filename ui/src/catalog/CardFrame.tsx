import { CircleStackIcon, DevicePhoneMobileIcon, GlobeAltIcon, ServerStackIcon } from "@heroicons/react/24/outline";
import { Fragment, type ComponentType, type ReactNode, type SVGProps } from "react";
import { classNames } from "../lib/classNames";
import { appKind, appLabel } from "./platforms";
import type { CatalogItem } from "./platforms";
import { releaseNotesText } from "./formatting";
import { ReleaseNotes } from "./ReleaseNotes";

type Icon = ComponentType<SVGProps<SVGSVGElement>>;

export const kindBadges: Record<string, { title: string; icon: Icon }> = {
  backend: { title: "Servidor", icon: ServerStackIcon },
  frontend: { title: "Web", icon: GlobeAltIcon },
  runtime: { title: "Dependência", icon: CircleStackIcon },
  android: { title: "Android", icon: DevicePhoneMobileIcon },
};

export function KindBadge({ kind, active }: { kind: string; active: boolean }) {
  const badge = kindBadges[kind] ?? kindBadges.backend;
  const Icon = badge.icon;
  return (
    <div
      title={badge.title}
      data-active={active || undefined}
      className={classNames(
        "flex size-10 shrink-0 items-center justify-center rounded-lg border transition-colors",
        active ? "border-copper bg-accent-soft text-glow" : "border-hairline-strong bg-raised-2 text-cream-dim",
      )}
    >
      <Icon aria-hidden className="size-5" />
    </div>
  );
}

export function PlatformTag({ platform }: { platform: string }) {
  return (
    <span
      title="Nome técnico"
      data-selectable
      className="shrink-0 rounded-sm border border-copper/40 bg-accent-soft px-1.5 py-px font-mono text-[11px] text-cream-dim"
    >
      {platform}
    </span>
  );
}

// Parts of a status line, separated by a faint middle dot.
export function StatusLine({ parts }: { parts: ReactNode[] }) {
  return (
    <div className="mt-0.5 flex min-w-0 flex-wrap items-center gap-x-1.5 text-xs text-cream-faint">
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && (
            <span aria-hidden className="text-cream-faint/60">
              ·
            </span>
          )}
          {part}
        </Fragment>
      ))}
    </div>
  );
}

export interface CardFrameProps {
  item: CatalogItem;
  active: boolean;
  status: ReactNode;
  // Install, start and stop: beside the name on wide cards, under it on narrow ones.
  secondaryActions?: ReactNode;
  // Documentation and the menu, always at the top right.
  actions?: ReactNode;
  children?: ReactNode;
  // Across the whole card width, under everything else.
  footer?: ReactNode;
}

export function CardFrame({ item, active, status, secondaryActions, actions, children, footer }: CardFrameProps) {
  const notes = releaseNotesText(item.notes);
  return (
    <article
      data-platform={item.platform}
      aria-label={appLabel(item)}
      className="@container card border border-transparent p-4 transition-colors hover:border-hairline-strong"
    >
      <div className="flex items-start gap-3">
        <KindBadge kind={appKind(item)} active={active} />
        <div className="flex min-w-0 flex-1 flex-wrap items-start gap-x-3 gap-y-2">
          <div className="min-w-0 flex-1 basis-40">
            <div className="flex min-w-0 items-center gap-2">
              <span className="truncate font-medium text-cream">{appLabel(item)}</span>
              <PlatformTag platform={item.platform} />
            </div>
            {status}
          </div>
          {secondaryActions && (
            <div className="order-last flex basis-full flex-wrap gap-2 @[42rem]:order-none @[42rem]:basis-auto">
              {secondaryActions}
            </div>
          )}
          {actions && <div className="flex shrink-0 items-center gap-1">{actions}</div>}
        </div>
      </div>
      {(children || notes) && (
        <div className="mt-3 space-y-3 pl-13">
          {children}
          {notes && <ReleaseNotes text={notes} />}
        </div>
      )}
      {footer && <div className="mt-3">{footer}</div>}
    </article>
  );
}
