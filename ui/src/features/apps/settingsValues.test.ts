import { describe, expect, it } from "vitest";
import {
  applyEdit,
  digitsOnly,
  effectiveValue,
  fieldPlaceholder,
  filterOptions,
  shownValues,
  valueRefusal,
  type AppSettingField,
} from "./settingsValues";

const field = (key: string, kind: AppSettingField["kind"], value: string, def = ""): AppSettingField => ({
  key,
  label: key,
  help: "",
  default: def,
  kind,
  value,
});
const fields = [field("PORT", "number", "3000", "8080"), field("DEBUG", "boolean", "", "false"), field("MODE", "choice", "b")];

describe("edited values", () => {
  it("shows the stored values until the first edit, every field included", () =>
    expect(shownValues(fields, null)).toEqual({ PORT: "3000", DEBUG: "", MODE: "b" }));
  it("the first edit copies all shown values, later edits replace one key", () => {
    const first = applyEdit(fields, null, "PORT", "3001");
    expect(first).toEqual({ PORT: "3001", DEBUG: "", MODE: "b" });
    expect(applyEdit(fields, first, "MODE", "")).toEqual({ PORT: "3001", DEBUG: "", MODE: "" });
    expect(shownValues(fields, first)).toBe(first);
  });
  it("no fields give an empty record", () => expect(shownValues([], null)).toEqual({}));
});

describe("field inputs", () => {
  it.each([
    ["-12,5a", "125"],
    [" 3 000 ", "3000"],
    ["+1.5e3", "153"],
    ["", ""],
  ])("a number field keeps the digits of %j", (typed, kept) => expect(digitsOnly(typed)).toBe(kept));

  it.each([
    [field("A", "boolean", "", "false"), "", "false"],
    [field("A", "boolean", "", ""), "", ""],
    [field("A", "boolean", "true", "false"), "true", "true"],
  ])("an empty value shows the default", (f, value, shown) => expect(effectiveValue(f, value)).toBe(shown));

  it.each([
    [field("A", "choice", "", ""), "Selecionar..."],
    [field("A", "choice", "", "x"), "x"],
    [field("A", "number", "", ""), "em branco"],
    [field("A", "text", "", "d"), "d"],
  ])("placeholder of %o", (f, text) => expect(fieldPlaceholder(f)).toBe(text));

  it.each([
    ["", ["Alfa", "Beta", "Ação"]],
    ["a", ["Alfa", "Beta", "Ação"]],
    ["AÇ", ["Ação"]],
    ["zz", []],
  ])("options filtered by %j", (q, options) => expect(filterOptions(["Alfa", "Beta", "Ação"], q)).toEqual(options));
});

describe("values that cannot be saved", () => {
  const port = field("PORT", "number", "");
  it.each([
    [port, "", null],
    [port, "  ", null],
    [port, "1", null],
    [port, "8080", null],
    [port, "65535", null],
    [port, "00080", null],
    [port, "0", "Porta inválida: use um número de 1 a 65535."],
    [port, "65536", "Porta inválida: use um número de 1 a 65535."],
    [port, "125125", "Porta inválida: use um número de 1 a 65535."],
    [port, "000080", "Porta inválida: use um número de 1 a 65535."],
    [port, "80a", "Porta inválida: use um número de 1 a 65535."],
    [field("TIMEOUT", "number", ""), "125125", null],
    [field("PORT", "text", ""), "125125", null],
  ])("%j with %j", (f, value, want) => expect(valueRefusal(f, value)).toBe(want));
});
