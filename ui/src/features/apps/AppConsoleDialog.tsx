import { useQuery } from "@tanstack/react-query";
import { useLayoutEffect, useRef } from "react";
import * as commands from "../../lib/commands";
import { appLogKey } from "../../lib/queryKeys";
import { appLabel } from "../../catalog/platforms";
import { DialogFrame, DialogHeader } from "../../components/DialogFrame";
import type { ItemDialogProps } from "./itemDialogProps";

const CONSOLE_POLL_MS = 1500;

function ConsoleText({ platform, open }: { platform: string; open: boolean }) {
  const log = useQuery({
    queryKey: appLogKey(platform),
    queryFn: () => commands.readAppLog(platform),
    enabled: open,
    refetchInterval: open ? CONSOLE_POLL_MS : false,
  });
  const block = useRef<HTMLPreElement>(null);
  // Every refresh brings the view back to the newest line.
  useLayoutEffect(() => {
    const el = block.current;
    if (el) el.scrollTop = el.scrollHeight;
  });
  const text = log.data ?? "";
  return (
    <pre
      ref={block}
      data-selectable
      data-testid="app-console"
      className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words rounded-md border border-hairline bg-base p-3 font-mono text-[11px] leading-relaxed text-cream-dim"
    >
      {text !== "" ? text : log.isFetching ? "Carregando…" : "Nada aqui ainda."}
    </pre>
  );
}

export function AppConsoleDialog({ item, open, onOpenChange }: ItemDialogProps) {
  return (
    <DialogFrame open={open} onClose={() => onOpenChange(false)} className="flex h-[min(32rem,calc(100dvh-2rem))] max-w-3xl flex-col">
      <DialogHeader title={`Console · ${appLabel(item)}`} onClose={() => onOpenChange(false)} />
      <ConsoleText platform={item.platform} open={open} />
    </DialogFrame>
  );
}
