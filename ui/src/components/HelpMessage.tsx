import { ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import { ExternalLink } from "./ExternalLink";
import { troubleshootingUrl } from "../lib/settings";

export function HelpMessage({ message, anchor }: { message: string; anchor: string }) {
  return (
    <div role="alert" className="flex items-start gap-2 rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm">
      <ExclamationTriangleIcon aria-hidden className="mt-0.5 size-4 shrink-0 text-danger" />
      <div className="min-w-0 flex-1">
        <p data-selectable className="break-words text-cream">
          {message}
        </p>
        <ExternalLink href={troubleshootingUrl(anchor)} className="text-xs">
          Como resolver
        </ExternalLink>
      </div>
    </div>
  );
}
