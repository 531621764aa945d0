import { ArrowDownTrayIcon, ArrowUpIcon } from "@heroicons/react/24/outline";
import type { ReactNode } from "react";
import { Button } from "../../components/Button";
import { OnlineDot } from "../../components/OnlineDot";
import { appKind } from "../../catalog/platforms";
import { AddressBar } from "./AddressBar";
import { AppActions, controlsError, RunButton } from "./AppActions";
import { CardFrame, StatusLine } from "../../catalog/CardFrame";
import type { CatalogItem } from "../../catalog/platforms";
import { DocsButton } from "../../catalog/DocsButton";
import { DownloadProgressBar } from "../../catalog/DownloadProgressBar";
import { errorText } from "../../lib/commands";
import { HelpMessage } from "../../components/HelpMessage";
import { useAppControls, useInstallFlow, useInstalling } from "./hooks";
import { LAUNCHER_UPDATING, useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { isShownOutcome } from "./outcome";
import { InterruptedInstallBox, OutcomeBox } from "./OutcomeBox";
import { UptimeCounter, VersionLine } from "./StatusParts";

// Held back, saying why, while the launcher updates itself: its restart would cut the install.
function InstallButton({ item, installing, onClick }: { item: CatalogItem; installing: boolean; onClick: () => void }) {
  const installed = item.installedVersion !== undefined;
  const launcherUpdating = useLauncherUpdateGateStore((s) => s.isUpdating);
  const Icon = installed ? ArrowUpIcon : ArrowDownTrayIcon;
  return (
    <Button
      variant={installed ? "outline" : "primary"}
      size="sm"
      className="min-w-23"
      isLoading={installing}
      disabled={launcherUpdating && !installing}
      title={launcherUpdating ? LAUNCHER_UPDATING : undefined}
      onClick={onClick}
    >
      <Icon aria-hidden className="size-4" />
      {installing ? "Instalando…" : installed ? "Atualizar" : "Instalar"}
    </Button>
  );
}

// The controls exist only for an installed app; their mutations live as long
// as the app stays installed.
function InstalledAppCard({
  item,
  installButton,
  installing,
  status,
  children,
}: {
  item: CatalogItem;
  installButton: ReactNode;
  installing: boolean;
  status: ReactNode;
  children: ReactNode;
}) {
  const controls = useAppControls(item.platform);
  const replacing = installing || controls.uninstall.isPending;
  const error = controlsError(controls);
  return (
    <CardFrame
      item={item}
      active={item.running != null}
      status={status}
      secondaryActions={
        <>
          {installButton}
          <RunButton item={item} controls={controls} replacing={replacing} />
        </>
      }
      actions={<AppActions item={item} controls={controls} installing={installing} />}
      footer={error && <HelpMessage message={error} anchor="o-app-nao-inicia" />}
    >
      {children}
    </CardFrame>
  );
}

export function AppCard({ item, branchId }: { item: CatalogItem; branchId: string }) {
  const flow = useInstallFlow(branchId, item.platform);
  const installing = useInstalling(item.platform);
  const installed = item.installedVersion !== undefined;
  const running = item.running != null;
  const kind = appKind(item);

  const error = flow.isError ? errorText(flow.error) : null;
  const outcome = isShownOutcome(flow.data) ? flow.data : null;
  // What the last start did about an install the launcher's end cut short,
  // until another install of the app begins (the backend then forgets it).
  const interrupted = flow.isIdle && !installing ? (item.interruptedInstall ?? null) : null;

  const statusParts: ReactNode[] = [];
  if (installed && kind !== "runtime") {
    statusParts.push(
      <span className="inline-flex items-center gap-1.5">
        <OnlineDot online={running} />
        {running ? <span className="text-ok">No ar</span> : <span>Parado</span>}
      </span>,
    );
  }
  statusParts.push(<VersionLine item={item} />);
  if (running && item.running) statusParts.push(<UptimeCounter startedAt={item.running.startedAt} />);

  const installButton =
    !installed || item.updateAvailable ? (
      <InstallButton item={item} installing={installing} onClick={() => flow.mutate(item)} />
    ) : null;

  const showAddress = running && kind !== "runtime";
  // Nothing at all under the name when there is nothing to show, so the card keeps its height.
  const body = (showAddress || installing || error || outcome || interrupted) && (
    <>
      {showAddress && <AddressBar kind={kind} url={item.running?.url} />}
      <DownloadProgressBar platform={item.platform} active={installing} preparing />
      {error && <HelpMessage message={error} anchor="disco-cheio" />}
      {outcome && <OutcomeBox outcome={outcome} />}
      {interrupted && <InterruptedInstallBox record={interrupted} />}
    </>
  );

  if (!installed) {
    return (
      <CardFrame
        item={item}
        active={running}
        status={<StatusLine parts={statusParts} />}
        secondaryActions={installButton}
        actions={<DocsButton platform={item.platform} />}
      >
        {body}
      </CardFrame>
    );
  }
  return (
    <InstalledAppCard item={item} installButton={installButton} installing={installing} status={<StatusLine parts={statusParts} />}>
      {body}
    </InstalledAppCard>
  );
}
