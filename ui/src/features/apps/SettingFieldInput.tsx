import { Combobox, ComboboxButton, ComboboxInput, ComboboxOption, ComboboxOptions, Radio, RadioGroup } from "@headlessui/react";
import { CheckIcon, ChevronDownIcon } from "@heroicons/react/24/outline";
import { useState } from "react";
import { classNames } from "../../lib/classNames";
import { digitsOnly, effectiveValue, fieldPlaceholder, filterOptions, type AppSettingField } from "./settingsValues";

const inputClass =
  "h-9 w-full rounded-md border border-hairline-strong bg-base px-3 text-sm text-cream placeholder:text-cream-faint outline-none focus:border-copper focus:ring-3 focus:ring-copper/20";

interface Props {
  field: AppSettingField;
  value: string;
  onChange: (value: string) => void;
  // The id of the text that says why the value cannot be saved, when it cannot.
  refusalId?: string;
}

function BooleanInput({ field, value, onChange }: Props) {
  const selected = effectiveValue(field, value);
  return (
    <RadioGroup aria-label={field.label} value={selected} onChange={onChange} className="flex gap-2">
      {[
        ["true", "Verdadeiro"],
        ["false", "Falso"],
      ].map(([v, label]) => (
        <Radio
          key={v}
          value={v}
          className="flex h-9 flex-1 cursor-pointer items-center justify-center rounded-md border border-hairline-strong bg-base text-sm text-cream-dim outline-none data-checked:border-copper data-checked:bg-accent-soft data-checked:text-cream data-focus:ring-3 data-focus:ring-copper/20"
        >
          {label}
        </Radio>
      ))}
    </RadioGroup>
  );
}

function ChoiceInput({ field, value, onChange }: Props) {
  const [query, setQuery] = useState("");
  const selected = effectiveValue(field, value);
  const options = filterOptions(field.options ?? [], query);
  return (
    <Combobox
      value={selected === "" ? null : selected}
      onChange={(v: string | null) => onChange(v ?? "")}
      onClose={() => setQuery("")}
    >
      <div className="relative">
        <ComboboxInput
          aria-label={field.label}
          data-selectable
          className={`${inputClass} pr-9`}
          placeholder={fieldPlaceholder(field)}
          displayValue={(v: string | null) => v ?? ""}
          onChange={(e) => setQuery(e.target.value)}
          onFocus={(e) => e.target.select()}
        />
        <ComboboxButton
          aria-label="Abrir"
          className="group absolute inset-y-0 right-0 flex w-9 items-center justify-center text-cream-dim"
        >
          <ChevronDownIcon aria-hidden className="size-4 transition-transform group-data-open:rotate-180" />
        </ComboboxButton>
      </div>
      <ComboboxOptions
        anchor={{ to: "bottom", gap: 6 }}
        className="z-50 max-h-80 w-(--input-width) overflow-y-auto rounded-md border border-hairline-strong bg-raised p-1 shadow-md empty:invisible"
      >
        {options.length === 0 ? (
          <div className="px-2.5 py-1.5 text-sm text-cream-faint">Nenhuma opção encontrada</div>
        ) : (
          options.map((option) => (
            <ComboboxOption
              key={option}
              value={option}
              className="group flex cursor-pointer items-center justify-between gap-2 rounded-md px-2.5 py-1.5 text-sm text-cream data-focus:bg-raised-2"
            >
              {option}
              <CheckIcon aria-hidden className="invisible size-4 text-glow group-data-selected:visible" />
            </ComboboxOption>
          ))
        )}
      </ComboboxOptions>
    </Combobox>
  );
}

export function SettingFieldInput(props: Props) {
  const { field, value, onChange, refusalId } = props;
  if (field.kind === "boolean") return <BooleanInput {...props} />;
  if (field.kind === "choice") return <ChoiceInput {...props} />;
  const number = field.kind === "number";
  return (
    <input
      aria-label={field.label}
      aria-invalid={refusalId ? true : undefined}
      aria-describedby={refusalId}
      data-selectable
      className={classNames(inputClass, refusalId && "border-danger focus:border-danger focus:ring-danger/20")}
      inputMode={number ? "numeric" : undefined}
      placeholder={fieldPlaceholder(field)}
      value={value}
      onChange={(e) => onChange(number ? digitsOnly(e.target.value) : e.target.value)}
    />
  );
}
