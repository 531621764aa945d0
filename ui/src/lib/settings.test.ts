import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import * as settings from "./settings";

describe("shipped settings and site links", () => {
  it.each([
    { got: settings.cloudBaseUrl, want: "https://api.vexlo.com.br" },
    { got: settings.APP_PLATFORM, want: "vexlo-launcher" },
    { got: settings.ERROR_REPORTING_ENVIRONMENT, want: "production" },
    { got: settings.usbGuideUrl, want: "https://docs.vexlo.com.br/instalacao/instalar-pelo-cabo-usb" },
    { got: settings.usbGuideSectionUrl("drivers"), want: "https://docs.vexlo.com.br/instalacao/instalar-pelo-cabo-usb#drivers" },
    {
      got: settings.troubleshootingUrl("o-catalogo-nao-carrega"),
      want: "https://docs.vexlo.com.br/instalacao/resolver-problemas#o-catalogo-nao-carrega",
    },
    { got: settings.legalLinks.terms, want: "https://vexlo.com.br/termos-de-uso" },
    { got: settings.legalLinks.privacy, want: "https://vexlo.com.br/politica-de-privacidade" },
  ])("$want", ({ got, want }) => expect(got).toBe(want));
});

// The page and the launcher must name the same version and product: the cloud
// and the crash reports see both.
describe("identity shared with the launcher", () => {
  const identity = readFileSync(join(__dirname, "../../../src/core/app_identity.hpp"), "utf8");
  const pkg = JSON.parse(readFileSync(join(__dirname, "../../package.json"), "utf8")) as { version: string };
  const constant = (name: string) => identity.match(new RegExp(`${name} = "([^"]*)"`))?.[1];

  it.each([
    { name: "kAppVersion", got: settings.APP_VERSION },
    { name: "kProductName", got: settings.PRODUCT_NAME },
  ])("$name", ({ name, got }) => expect(got).toBe(constant(name)));

  it("package version", () => expect(pkg.version).toBe(settings.APP_VERSION));
});
