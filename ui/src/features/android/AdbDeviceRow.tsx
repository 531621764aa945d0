import { CheckCircleIcon, DevicePhoneMobileIcon } from "@heroicons/react/24/outline";
import { Button } from "../../components/Button";
import { ExternalLink } from "../../components/ExternalLink";
import type { AdbDevice } from "../../lib/commands";
import { classNames } from "../../lib/classNames";
import { usbGuideSectionUrl } from "../../lib/settings";
import { adbStateHelp } from "./adbHelp";

export interface AdbDeviceRowProps {
  device: AdbDevice;
  installing: boolean;
  installed: boolean;
  anyInstalling: boolean;
  onInstall: () => void;
}

export function AdbDeviceRow({ device, installing, installed, anyInstalling, onInstall }: AdbDeviceRowProps) {
  const ready = device.state === "device";
  const help = adbStateHelp(device.state);
  return (
    <li className="flex items-center gap-3 bg-base/40 px-3 py-2" data-serial={device.serial}>
      <DevicePhoneMobileIcon aria-hidden className={classNames("size-5 shrink-0", ready ? "text-cream-dim" : "text-cream-faint")} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm text-cream">{device.model ?? "Aparelho Android"}</p>
        <p className="text-[11px] text-cream-faint">
          <span className="font-mono">{device.serial}</span>
          {help && (
            <>
              {" · "}
              <span className="text-warn">{help.text}</span> <ExternalLink href={usbGuideSectionUrl(help.anchor)}>ajuda</ExternalLink>
            </>
          )}
        </p>
      </div>
      {installed ? (
        <span className="flex items-center gap-1 text-sm text-ok">
          <CheckCircleIcon aria-hidden className="size-4" />
          Instalado
        </span>
      ) : (
        <Button variant="outline" size="sm" disabled={!ready || anyInstalling} isLoading={installing} onClick={onInstall}>
          {installing ? "Instalando…" : "Instalar"}
        </Button>
      )}
    </li>
  );
}
