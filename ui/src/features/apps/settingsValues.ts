// The editable settings of one app as the dialog holds them between the
// loaded answer and a save.

import type { AppSettingField } from "../../lib/commands";

export type { AppSettingField };

// null until the first edit; afterwards every listed field's value.
export type EditedValues = Record<string, string> | null;

export function shownValues(fields: readonly AppSettingField[], edited: EditedValues): Record<string, string> {
  if (edited) return edited;
  const values: Record<string, string> = {};
  for (const f of fields) values[f.key] = f.value;
  return values;
}

export function applyEdit(
  fields: readonly AppSettingField[],
  edited: EditedValues,
  key: string,
  value: string,
): Record<string, string> {
  return { ...shownValues(fields, edited), [key]: value };
}

// A port field holds the TCP port the app listens on: any other number keeps
// the app from starting, so the dialog (and the launcher) refuse it.
export const PORT_REFUSAL = "Porta inválida: use um número de 1 a 65535.";

export function isPortField(field: Pick<AppSettingField, "key" | "kind">): boolean {
  return field.kind === "number" && field.key === "PORT";
}

// Why the value cannot be saved, or null. A blank value is the app's default.
export function valueRefusal(field: Pick<AppSettingField, "key" | "kind">, value: string): string | null {
  const text = value.trim();
  if (!isPortField(field) || text === "") return null;
  const port = /^[0-9]{1,5}$/.test(text) ? Number(text) : 0;
  return port >= 1 && port <= 65535 ? null : PORT_REFUSAL;
}

// Number fields take digits only, whatever is typed or pasted.
export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, "");
}

// The value an input shows as chosen: an empty value means the app's default.
export function effectiveValue(field: AppSettingField, value: string): string {
  return value === "" ? field.default : value;
}

export function fieldPlaceholder(field: AppSettingField): string {
  if (field.kind === "choice") return field.default === "" ? "Selecionar..." : field.default;
  return field.default === "" ? "em branco" : field.default;
}

export function filterOptions(options: readonly string[], query: string): string[] {
  const q = query.trim().toLocaleLowerCase("pt-BR");
  if (q === "") return [...options];
  return options.filter((o) => o.toLocaleLowerCase("pt-BR").includes(q));
}
