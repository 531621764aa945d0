import { describe, expect, it } from "vitest";
import { adbStateHelp, usbHelpSteps } from "./adbHelp";
import { apkFileName, safeNamePart, urlExtension } from "./apkFileName";

describe("apk file name", () => {
  it.each([
    ["vexlo-kitchen", "2.3.1", "https://cdn.example/app.APK?X-Sig=abc#f", "vexlo-kitchen-2.3.1.apk"],
    ["vexlo-orders", "1.0 beta+7", "https://cdn.example/o.apk", "vexlo-orders-1.0-beta-7.apk"],
    ["vexlo-driver", "1.2.0+build 7", "https://cdn.example/download", "vexlo-driver-1.2.0-build-7.apk"],
    ["vexlo-organize", "3.0", "https://cdn.example/file.abcdefghi", "vexlo-organize-3.0.apk"],
    ["vexlo-organize", "3.0", "https://cdn.example/file.abcdefgh", "vexlo-organize-3.0.abcdefgh"],
    ["vexlo-kitchen", "1", "https://cdn.example/kitchen.zip", "vexlo-kitchen-1.zip"],
    ["vexlo-kitchen", "1", "https://cdn.example/kitchen.tar.gz?x=1.exe", "vexlo-kitchen-1.gz"],
    ["vexlo-kitchen", "1", "https://cdn.example/kitchen.", "vexlo-kitchen-1.apk"],
    ["vexlo-kitchen", "1", "https://cdn.example/a.b-c", "vexlo-kitchen-1.apk"],
    ["../x", "ç/1", "https://cdn.example/a.apk", "..-x---1.apk"],
  ])("%s %s %s", (platform, version, url, want) => {
    expect(apkFileName(platform, version, url)).toBe(want);
  });

  it("replaces each character one for one", () => {
    expect(safeNamePart("a b+c/ç")).toBe("a-b-c--");
    expect(urlExtension("no-dot-at-all")).toBe("apk");
  });
});

describe("device state help", () => {
  it.each([
    ["unauthorized", "Desbloqueie o aparelho e toque em Permitir", "o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado"],
    ["offline", "Sem resposta. Reconecte o cabo ou reinicie o ADB", "o-aparelho-aparece-como-offline"],
    ["no-permissions", "O sistema bloqueou o acesso USB", "linux-aparelho-sem-permissao"],
    ["recovery", "Em modo de recuperação. Reinicie o aparelho", "o-aparelho-nao-aparece"],
    ["sideload", "Em modo de recuperação. Reinicie o aparelho", "o-aparelho-nao-aparece"],
    ["bootloader", "Em modo bootloader. Reinicie o aparelho", "o-aparelho-nao-aparece"],
    ["authorizing", "authorizing", "o-aparelho-nao-aparece"],
    ["toString", "toString", "o-aparelho-nao-aparece"],
  ])("%s", (state, text, anchor) => {
    expect(adbStateHelp(state)).toEqual({ text, anchor });
  });

  it("a ready device needs no help", () => {
    expect(adbStateHelp("device")).toBeNull();
  });

  it("lists the six steps in order", () => {
    expect(usbHelpSteps.map((s) => s.anchor)).toEqual([
      "o-aparelho-nao-aparece",
      "ligar-a-depuracao-usb",
      "o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado",
      "o-aparelho-nao-aparece",
      "windows-driver-usb-do-fabricante",
      "ainda-nao-funcionou",
    ]);
  });
});
