import { Menu, MenuButton, MenuItem, MenuItems, MenuSeparator } from "@headlessui/react";
import {
  Cog6ToothIcon,
  CommandLineIcon,
  EllipsisVerticalIcon,
  FolderOpenIcon,
  PlayIcon,
  StopIcon,
  TrashIcon,
} from "@heroicons/react/24/outline";
import { Suspense, useState, type ComponentType, type ReactNode, type SVGProps } from "react";
import { Button, buttonVariants } from "../../components/Button";
import { classNames } from "../../lib/classNames";
import type { CatalogItem } from "../../catalog/platforms";
import { DocsButton } from "../../catalog/DocsButton";
import { errorText } from "../../lib/commands";
import { lazyPart } from "../../lib/lazyParts";
import type { AppControls } from "./hooks";

// The dialogs, the console among them, come in their own chunks.
const AppSettingsDialog = lazyPart(() => import("./AppSettingsDialog").then((m) => m.AppSettingsDialog));
const AppConsoleDialog = lazyPart(() => import("./AppConsoleDialog").then((m) => m.AppConsoleDialog));
const UninstallDialog = lazyPart(() => import("./UninstallDialog").then((m) => m.UninstallDialog));

type OpenDialog = "none" | "settings" | "console" | "uninstall";

function MenuEntry({
  icon: Icon,
  danger,
  disabled,
  onClick,
  children,
}: {
  icon: ComponentType<SVGProps<SVGSVGElement>>;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <MenuItem disabled={disabled}>
      <button
        type="button"
        onClick={onClick}
        className={classNames(
          "flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-sm data-focus:bg-raised-2 data-disabled:opacity-50",
          danger ? "text-danger" : "text-cream",
        )}
      >
        <Icon aria-hidden className="size-4" />
        {children}
      </button>
    </MenuItem>
  );
}

// Start or stop, beside the name of an installed app. While the app is being
// installed, updated or removed, they would act on the release being
// replaced: they wait until that ends.
export function RunButton({ item, controls, replacing }: { item: CatalogItem; controls: AppControls; replacing: boolean }) {
  const { start, stop } = controls;
  if (item.isRuntime) return null;
  return item.running != null ? (
    <Button variant="outline" size="sm" className="w-23" isLoading={stop.isPending} disabled={replacing} onClick={() => stop.mutate()}>
      <StopIcon aria-hidden className="size-4" />
      Parar
    </Button>
  ) : (
    <Button
      variant="success"
      size="sm"
      className="w-23"
      isLoading={start.isPending}
      disabled={replacing}
      onClick={() => start.mutate()}
    >
      <PlayIcon aria-hidden className="size-4" />
      Iniciar
    </Button>
  );
}

// What sits at the top right of an installed app's card: its documentation,
// the menu of further actions and the dialogs they open. Uninstall waits,
// as start and stop do, while the app is being replaced.
export function AppActions({ item, controls, installing }: { item: CatalogItem; controls: AppControls; installing: boolean }) {
  const [dialog, setDialog] = useState<OpenDialog>("none");
  const close = (open: boolean) => {
    if (!open) setDialog("none");
  };
  const { openFolder, uninstall } = controls;
  const replacing = installing || uninstall.isPending;

  return (
    <>
      <DocsButton platform={item.platform} />
      <Menu>
        <MenuButton title="Mais ações" aria-label="Mais ações" className={buttonVariants({ variant: "ghost", size: "icon" })}>
          <EllipsisVerticalIcon aria-hidden className="size-5" />
        </MenuButton>
        <MenuItems
          transition
          anchor={{ to: "bottom end", gap: 6 }}
          className="z-40 min-w-48 origin-top-right rounded-lg border border-hairline-strong bg-raised p-1 shadow-md outline-none transition duration-100 ease-out data-closed:scale-95 data-closed:opacity-0"
        >
          {!item.isRuntime && (
            <>
              <MenuEntry icon={Cog6ToothIcon} onClick={() => setDialog("settings")}>
                Configurar
              </MenuEntry>
              <MenuEntry icon={CommandLineIcon} onClick={() => setDialog("console")}>
                Console
              </MenuEntry>
            </>
          )}
          <MenuEntry icon={FolderOpenIcon} onClick={() => openFolder.mutate()}>
            Abrir pasta
          </MenuEntry>
          <MenuSeparator className="my-1 h-px bg-hairline-strong" />
          <MenuEntry icon={TrashIcon} danger disabled={replacing} onClick={() => setDialog("uninstall")}>
            Desinstalar
          </MenuEntry>
        </MenuItems>
      </Menu>
      <Suspense fallback={null}>
        {!item.isRuntime && (
          <>
            <AppSettingsDialog item={item} open={dialog === "settings"} onOpenChange={close} />
            <AppConsoleDialog item={item} open={dialog === "console"} onOpenChange={close} />
          </>
        )}
        <UninstallDialog item={item} uninstall={uninstall} blocked={installing} open={dialog === "uninstall"} onOpenChange={close} />
      </Suspense>
    </>
  );
}

// The failure of the last control of an installed app that failed, if any.
export function controlsError({ start, stop, openFolder, uninstall }: AppControls): string | null {
  const failed = [start, stop, openFolder, uninstall].find((c) => c.isError);
  return failed ? errorText(failed.error) : null;
}
