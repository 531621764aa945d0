import { ArrowDownTrayIcon } from "@heroicons/react/24/outline";
import { useMutation } from "@tanstack/react-query";
import { Button } from "../../components/Button";
import { errorText } from "../../lib/commands";
import { CardFrame, StatusLine } from "../../catalog/CardFrame";
import type { CatalogItem } from "../../catalog/platforms";
import { DocsButton } from "../../catalog/DocsButton";
import { DownloadProgressBar } from "../../catalog/DownloadProgressBar";
import { HelpMessage } from "../../components/HelpMessage";
import { DownloadedFileBox } from "./DownloadedFileBox";
import { apkDeps } from "./apkDeps";
import { runApkDownload } from "./apkFlows";
import { UsbInstallDialog } from "./UsbInstallDialog";

// An Android app: its APK is saved for the shop's phones, or put on one over USB.
export function ApkCard({ item }: { item: CatalogItem }) {
  const download = useMutation({ mutationFn: () => runApkDownload(item, apkDeps) });
  // A run in progress hides the earlier file; a run that ended with null shows none.
  const file = download.isPending ? null : (download.data ?? null);

  const status = [<span key="apk">APK</span>];
  if (item.latestVersion)
    status.push(
      <span key="v" className="font-mono">
        v{item.latestVersion}
      </span>,
    );

  return (
    <CardFrame
      item={item}
      active={false}
      status={<StatusLine parts={status} />}
      secondaryActions={
        <>
          <UsbInstallDialog item={item} saved={file} />
          <Button
            variant="outline"
            size="sm"
            title="Salvar o APK numa pasta"
            disabled={!item.releaseId}
            isLoading={download.isPending}
            onClick={() => download.mutate()}
          >
            <ArrowDownTrayIcon aria-hidden className="size-4" />
            {download.isPending ? "Baixando…" : "Baixar APK"}
          </Button>
        </>
      }
      actions={<DocsButton platform={item.platform} />}
    >
      <DownloadProgressBar platform={item.platform} active={download.isPending} />
      {download.isError && <HelpMessage message={errorText(download.error)} anchor="disco-cheio" />}
      {file && <DownloadedFileBox file={file} />}
    </CardFrame>
  );
}
