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
