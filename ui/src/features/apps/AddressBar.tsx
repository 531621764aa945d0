import { ArrowTopRightOnSquareIcon, CheckIcon, ClipboardDocumentIcon, GlobeAltIcon } from "@heroicons/react/24/outline";
import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { openExternal } from "../../lib/shell";

export function CopyButton({ value }: { value: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard?.writeText(value).then(
      () => setCopied(true),
      () => {},
    );
  };
  return (
    <Button variant="ghost" size="sm" title="Copiar o endereço na rede" aria-label="Copiar URL" onClick={copy}>
      {copied ? <CheckIcon aria-hidden className="size-4 text-ok" /> : <ClipboardDocumentIcon aria-hidden className="size-4" />}
      <span className="hidden @[28rem]:inline">{copied ? "Copiado" : "Copiar URL"}</span>
    </Button>
  );
}

export function AddressBar({ kind, url }: { kind: string; url: string | null | undefined }) {
  return (
    <div className="@container">
      <div className="flex h-10 items-center gap-2 rounded-md border border-hairline bg-base/60 px-3 text-sm">
        <GlobeAltIcon aria-hidden className="size-4 shrink-0 text-cream-faint" />
        {url ? (
          <>
            <span data-selectable title={url} className="min-w-0 flex-1 truncate font-mono text-xs text-cream">
              {url}
            </span>
            <CopyButton value={url} />
            {kind === "frontend" && (
              <Button
                variant="ghost"
                size="sm"
                title={`Abrir ${url} no navegador`}
                aria-label="Abrir no navegador"
                onClick={() => void openExternal(url).catch(() => {})}
              >
                <ArrowTopRightOnSquareIcon aria-hidden className="size-4" />
                <span className="hidden @[36rem]:inline">Abrir no navegador</span>
              </Button>
            )}
          </>
        ) : (
          <span className="flex items-center gap-2 text-xs text-cream-faint">
            <span aria-hidden className="size-3 animate-spin rounded-full border-2 border-current border-t-transparent" />
            Aguardando o app abrir a porta…
          </span>
        )}
      </div>
    </div>
  );
}
