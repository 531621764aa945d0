import { CheckIcon, ExclamationTriangleIcon, FolderIcon } from "@heroicons/react/24/outline";
import { Button } from "../../components/Button";
import type { DownloadedArtifact } from "../../lib/commands";
import { revealInFolder } from "../../lib/shell";

// The file a download saved, with a way to find it on disk.
export function DownloadedFileBox({ file }: { file: DownloadedArtifact }) {
  return (
    <div className="rounded-md border border-hairline bg-base/60 px-3 py-2 text-xs" data-testid="downloaded-file">
      <div className="flex items-center gap-2">
        <CheckIcon aria-hidden className="size-4 shrink-0 text-ok" />
        <span data-selectable title={file.path} className="min-w-0 flex-1 truncate font-mono text-cream">
          {file.path}
        </span>
        <Button
          variant="ghost"
          size="sm"
          aria-label="Mostrar na pasta"
          onClick={() => void revealInFolder(file.path).catch(() => undefined)}
        >
          <FolderIcon aria-hidden className="size-4" />
          <span className="hidden @lg:inline">Mostrar na pasta</span>
        </Button>
      </div>
      {!file.signed && (
        <p className="mt-1 flex items-start gap-2 text-warn">
          <ExclamationTriangleIcon aria-hidden className="size-4 shrink-0" />
          <span>Publicado sem assinatura: o arquivo chegou inteiro, mas não dá para provar a origem.</span>
        </p>
      )}
    </div>
  );
}
