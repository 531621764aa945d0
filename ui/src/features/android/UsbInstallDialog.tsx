import { DevicePhoneMobileIcon, ArrowPathIcon, ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { type ReactNode, useLayoutEffect, useRef, useState } from "react";
import { Button, Spinner, buttonVariants } from "../../components/Button";
import { ExternalLink } from "../../components/ExternalLink";
import { adbDevices, adbRestart, errorText } from "../../lib/commands";
import { adbDevicesKey } from "../../lib/queryKeys";
import { usbGuideSectionUrl } from "../../lib/settings";
import { DownloadProgressBar } from "../../catalog/DownloadProgressBar";
import { appLabel } from "../../catalog/platforms";
import { DialogFrame, DialogHeader } from "../../components/DialogFrame";
import { AdbDeviceRow } from "./AdbDeviceRow";
import { ANCHOR_INSTALL_ERRORS } from "./adbHelp";
import { apkDeps } from "./apkDeps";
import { type SavedApk, runUsbInstall } from "./apkFlows";
import type { CatalogItem } from "../../catalog/platforms";
import { UsbPlugIcon } from "./icons";
import { UsbHelpSteps } from "./UsbHelpSteps";

const DEVICES_POLL_MS = 2_000;

function DialogAlert({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="flex items-start gap-2 rounded-lg border border-danger/25 bg-danger/10 px-3 py-2 text-sm text-danger">
      <ExclamationTriangleIcon aria-hidden className="mt-0.5 size-4 shrink-0" />
      <div className="min-w-0 flex-1 break-words">{children}</div>
    </div>
  );
}

export interface UsbInstallDialogProps {
  item: CatalogItem;
  // The card's last "Baixar APK" result.
  saved: SavedApk | null;
}

// Lists the phones adb sees and puts the APK on the chosen one. Stays mounted
// while closed, so a running install, its result and the file it used
// survive closing and opening again.
export function UsbInstallDialog({ item, saved }: UsbInstallDialogProps) {
  const client = useQueryClient();
  const [open, setOpen] = useState(false);
  const ownFile = useRef<SavedApk | null>(null);
  const savedRef = useRef(saved);
  useLayoutEffect(() => {
    savedRef.current = saved;
  });

  const devices = useQuery({
    queryKey: adbDevicesKey,
    queryFn: adbDevices,
    enabled: open,
    refetchInterval: open ? DEVICES_POLL_MS : false,
  });

  const install = useMutation({
    mutationFn: (serial: string) =>
      runUsbInstall(
        serial,
        item,
        { card: savedRef.current, dialog: ownFile.current, keep: (file) => (ownFile.current = file) },
        apkDeps,
      ),
  });

  const restart = useMutation({
    mutationFn: adbRestart,
    onSettled: () => client.invalidateQueries({ queryKey: adbDevicesKey }),
  });

  const status = devices.data;
  const hasAdb = Boolean(status?.adbPath);
  const anyReady = status?.devices.some((d) => d.state === "device") ?? false;
  const installedOn = install.isSuccess ? install.variables : null;
  const installingOn = install.isPending ? install.variables : null;

  let area: ReactNode;
  if (devices.isError) {
    area = <DialogAlert>{errorText(devices.error)}</DialogAlert>;
  } else if (!status) {
    area = (
      <p className="flex items-center gap-2 py-4 text-sm text-cream-dim">
        <Spinner />
        Procurando aparelhos…
      </p>
    );
  } else if (!status.adbPath) {
    area = <DialogAlert>O ADB embutido no launcher não foi encontrado. Reinstale o launcher para recuperá-lo.</DialogAlert>;
  } else if (status.devices.length === 0) {
    area = (
      <div className="flex flex-col items-center gap-2 rounded-md border border-dashed border-hairline-strong px-4 py-6 text-center">
        <span className="relative flex size-10 items-center justify-center rounded-full bg-raised-2">
          <span className="absolute inset-0 animate-[ping_2.5s_cubic-bezier(0,0,0.2,1)_infinite] rounded-full border border-copper/40" />
          <DevicePhoneMobileIcon aria-hidden className="size-5 text-cream-dim" />
        </span>
        <p className="text-sm text-cream">Aguardando um aparelho…</p>
        <p className="text-xs text-cream-faint">Nada apareceu? Veja o passo a passo abaixo.</p>
      </div>
    );
  } else {
    area = (
      <ul className="divide-y divide-hairline overflow-hidden rounded-md border border-hairline">
        {status.devices.map((device) => (
          <AdbDeviceRow
            key={device.serial}
            device={device}
            installing={installingOn === device.serial}
            installed={installedOn === device.serial}
            anyInstalling={install.isPending}
            onInstall={() => install.mutate(device.serial)}
          />
        ))}
      </ul>
    );
  }

  return (
    <>
      <button
        type="button"
        className={buttonVariants({ variant: "primary", size: "sm" })}
        title="Instalar direto no aparelho conectado por cabo USB"
        disabled={!item.releaseId}
        onClick={() => setOpen(true)}
      >
        <UsbPlugIcon className="size-4" />
        Instalar no aparelho
      </button>
      <DialogFrame open={open} onClose={() => setOpen(false)} className="max-w-[32rem]">
        <DialogHeader title={`Instalar ${appLabel(item)} pelo cabo USB`} onClose={() => setOpen(false)} />
        <p className="text-xs text-cream-faint">
          Ligue o aparelho Android no computador pelo cabo USB, com a depuração USB ativa e a tela desbloqueada. A lista atualiza
          sozinha.
        </p>
        <div className="mt-4 space-y-3">
          {area}
          <DownloadProgressBar platform={item.platform} active={install.isPending} />
          {install.isError && (
            <DialogAlert>
              {errorText(install.error)} <ExternalLink href={usbGuideSectionUrl(ANCHOR_INSTALL_ERRORS)}>Ver soluções</ExternalLink>
            </DialogAlert>
          )}
          {hasAdb && <UsbHelpSteps openAtFirst={!anyReady} />}
        </div>
        <footer className="mt-4 flex items-center gap-3 border-t border-hairline pt-3">
          <span className="min-w-0 flex-1 truncate text-[11px] text-cream-faint" title={status?.adbPath ?? undefined}>
            {status?.bundled ? "ADB embutido · platform-tools r37.0.1" : (status?.adbPath ?? "")}
          </span>
          <Button
            variant="ghost"
            size="sm"
            title="Encerra e reabre o serviço do ADB"
            disabled={!hasAdb}
            isLoading={restart.isPending}
            onClick={() => restart.mutate()}
          >
            <ArrowPathIcon aria-hidden className="size-4" />
            Reiniciar ADB
          </Button>
        </footer>
      </DialogFrame>
    </>
  );
}
