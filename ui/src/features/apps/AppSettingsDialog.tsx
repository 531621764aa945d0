import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useState } from "react";
import { Button } from "../../components/Button";
import * as commands from "../../lib/commands";
import { appSettingsKey } from "../../lib/queryKeys";
import type { CatalogItem } from "../../catalog/platforms";
import { errorText } from "../../lib/commands";
import { appLabel } from "../../catalog/platforms";
import { DialogFrame, DialogHeader } from "../../components/DialogFrame";
import type { ItemDialogProps } from "./itemDialogProps";
import { InitialAdminPanel } from "./InitialAdminPanel";
import { SettingFieldInput } from "./SettingFieldInput";
import { applyEdit, shownValues, valueRefusal, type EditedValues } from "./settingsValues";

type SaveMutation = ReturnType<typeof useSaveSettings>;

function useSaveSettings(platform: string) {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (values: Record<string, string>) => commands.saveAppSettings(platform, values),
    retry: false,
    onSettled: () => void queryClient.invalidateQueries({ queryKey: appSettingsKey(platform) }),
  });
}

// Mounted only while the dialog is open, so every opening starts from the
// stored values.
function SettingsBody({ item, save, close }: { item: CatalogItem; save: SaveMutation; close: () => void }) {
  const settings = useQuery({
    queryKey: appSettingsKey(item.platform),
    queryFn: () => commands.appSettings(item.platform),
  });
  const [edited, setEdited] = useState<EditedValues>(null);
  const fields = settings.data ?? [];
  const values = shownValues(fields, edited);
  const refusals = new Map(fields.map((field) => [field.key, valueRefusal(field, values[field.key] ?? "")]));
  const refused = [...refusals.values()].some((r) => r !== null);
  const idPrefix = useId();
  const running = item.running != null;
  return (
    <>
      <DialogHeader title={`Configurar ${appLabel(item)}`} onClose={close} />
      <p className="text-xs text-cream-faint">
        Vale só para este app, nesta máquina, e sobrevive às atualizações. Campo vazio usa o padrão do próprio app.
      </p>
      <div className="mt-4 min-h-0 flex-1 space-y-4 overflow-y-auto px-1">
        {settings.isSuccess && fields.length === 0 && <p className="text-sm text-cream-dim">Este app não expõe nada configurável.</p>}
        {item.platform === "vexlo-edge" && (
          <section className="space-y-2 rounded-lg border border-hairline-strong p-3">
            <h3 className="text-sm font-medium text-cream">Administrador inicial</h3>
            <p className="text-xs text-cream-faint">
              Numa instalação nova ninguém consegue entrar no sistema, porque não existe usuário para o primeiro login.
            </p>
            <InitialAdminPanel running={running} />
          </section>
        )}
        {fields.map((field) => {
          const refusal = refusals.get(field.key) ?? null;
          const refusalId = refusal ? `${idPrefix}-${field.key}-refusal` : undefined;
          return (
            <div key={field.key} className="space-y-1">
              <div className="text-sm font-medium text-cream">{field.label}</div>
              <p className="text-xs text-cream-faint">{field.help}</p>
              <SettingFieldInput
                field={field}
                value={values[field.key] ?? ""}
                refusalId={refusalId}
                onChange={(value) => setEdited((prev) => applyEdit(fields, prev, field.key, value))}
              />
              {refusal && (
                <p id={refusalId} role="alert" className="text-xs text-danger">
                  {refusal}
                </p>
              )}
            </div>
          );
        })}
      </div>
      {save.isError && (
        <p role="alert" data-selectable className="mt-3 text-sm text-danger">
          {errorText(save.error)}
        </p>
      )}
      <div className="mt-4 flex items-center justify-between gap-3 border-t border-hairline pt-4">
        <p className="text-xs text-cream-faint">{running ? "Reinicie o app para valer." : ""}</p>
        <div className="flex gap-2">
          <Button variant="outline" size="sm" onClick={close}>
            Cancelar
          </Button>
          <Button size="sm" isLoading={save.isPending} disabled={refused} onClick={() => save.mutate(values, { onSuccess: close })}>
            Salvar
          </Button>
        </div>
      </div>
    </>
  );
}

export function AppSettingsDialog({ item, open, onOpenChange }: ItemDialogProps) {
  const save = useSaveSettings(item.platform);
  const close = () => onOpenChange(false);
  return (
    <DialogFrame open={open} onClose={close} className="flex max-h-[min(36rem,calc(100dvh-2rem))] max-w-lg flex-col">
      <SettingsBody item={item} save={save} close={close} />
    </DialogFrame>
  );
}
