import { describe, expect, it } from "vitest";
import {
  type DriverCatalogGroup,
  type DriverDownloadInfo,
  findDriverItem,
  handleDriverEnsure,
  parseDriverPackage,
} from "./driverRequest";

describe("driver package text", () => {
  it.each([
    ["escpos@1.2.0", "escpos", "1.2.0"],
    ["escpos", "escpos", null],
    ["escpos@1.2.0@win", "escpos", "1.2.0"],
    ["escpos@", "escpos", ""],
    ["@1.0", "", "1.0"],
  ])("%s", (pkg, name, version) => {
    expect(parseDriverPackage(pkg)).toEqual({ name, version });
  });
});

const signed: DriverDownloadInfo = {
  version: "1.2.0",
  url: "http://127.0.0.1/escpos.zip",
  sha256: "ab".repeat(32),
  signature: "untrusted comment: x\nRW...",
};

const catalog: DriverCatalogGroup[] = [
  { items: [{ platform: "vexlo-connect", releaseId: "r-connect" }] },
  {
    items: [
      { platform: "vexlo-connect-driver-escpos", releaseId: "r-escpos-a" },
      { platform: "vexlo-connect-driver-nfe", releaseId: null },
    ],
  },
  { items: [{ platform: "vexlo-connect-driver-escpos", releaseId: "r-escpos-b" }] },
];

describe("driver request decisions", () => {
  const cases: {
    name: string;
    package: string;
    catalog?: DriverCatalogGroup[] | Error;
    info?: DriverDownloadInfo | Error;
    install?: Error;
    infoCalls: [string, string][];
    installs: number;
    log: string[];
    failed: boolean;
  }[] = [
    {
      name: "published and matching: installed, nothing logged here",
      package: "escpos@1.2.0",
      info: signed,
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 1,
      log: [],
      failed: false,
    },
    {
      name: "not in the catalog",
      package: "zebra@1.0.0",
      infoCalls: [],
      installs: 0,
      log: ["driver zebra@1.0.0 windows-x64 FALHOU: o cloud não publicou o driver zebra para esta conta"],
      failed: true,
    },
    {
      name: "in the catalog without a release",
      package: "nfe@3.0",
      infoCalls: [],
      installs: 0,
      log: ["driver nfe@3.0 windows-x64 FALHOU: o cloud não publicou o driver nfe para esta conta"],
      failed: true,
    },
    {
      name: "the cloud publishes another version",
      package: "escpos@1.2.0",
      info: { ...signed, version: "1.2.1" },
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 0,
      log: ["driver escpos@1.2.0 windows-x64 FALHOU: o cloud tem 1.2.1 do driver escpos, o connect pediu 1.2.0"],
      failed: true,
    },
    {
      name: "a leading v does not match",
      package: "escpos@v1.2.0",
      info: signed,
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 0,
      log: ["driver escpos@v1.2.0 windows-x64 FALHOU: o cloud tem 1.2.0 do driver escpos, o connect pediu v1.2.0"],
      failed: true,
    },
    {
      name: "no version asked never matches",
      package: "escpos",
      info: signed,
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 0,
      log: ["driver escpos windows-x64 FALHOU: o cloud tem 1.2.0 do driver escpos, o connect pediu "],
      failed: true,
    },
    {
      name: "a second @ ends the version",
      package: "escpos@1.2.0@extra",
      info: signed,
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 1,
      log: [],
      failed: false,
    },
    {
      name: "catalog fetch fails",
      package: "escpos@1.2.0",
      catalog: new Error("Falha de rede"),
      infoCalls: [],
      installs: 0,
      log: ["driver escpos@1.2.0 windows-x64 FALHOU: Falha de rede"],
      failed: true,
    },
    {
      name: "download information fails",
      package: "escpos@1.2.0",
      info: new Error("Versão não encontrada"),
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 0,
      log: ["driver escpos@1.2.0 windows-x64 FALHOU: Versão não encontrada"],
      failed: true,
    },
    {
      name: "unsigned release: the backend refuses it",
      package: "escpos@1.2.0",
      info: { ...signed, signature: null },
      install: new Error("pacote de driver sem assinatura"),
      infoCalls: [["r-escpos-a", "windows-x64"]],
      installs: 1,
      log: ["driver escpos@1.2.0 windows-x64 FALHOU: pacote de driver sem assinatura"],
      failed: true,
    },
  ];

  it.each(cases)("$name", async (c) => {
    const infoCalls: [string, string][] = [];
    const installs: unknown[] = [];
    const log: string[] = [];
    const failed: unknown[] = [];
    await handleDriverEnsure(
      { package: c.package, target: "windows-x64" },
      {
        catalog: async () => {
          if (c.catalog instanceof Error) throw c.catalog;
          return c.catalog ?? catalog;
        },
        downloadInfo: async (releaseId, target) => {
          infoCalls.push([releaseId, target]);
          if (c.info instanceof Error) throw c.info;
          return c.info ?? signed;
        },
        installDriver: async (args) => {
          installs.push(args);
          if (c.install) throw c.install;
          return null;
        },
        driverFailed: async (args) => {
          failed.push(args);
          return null;
        },
        log: async (line) => {
          log.push(line);
        },
      },
    );
    expect(infoCalls).toEqual(c.infoCalls);
    expect(installs.length).toBe(c.installs);
    expect(log).toEqual(c.log);
    expect(failed).toEqual(c.failed ? [{ package: c.package, target: "windows-x64" }] : []);
  });

  it("hands the package exactly as received, with the signature as published", async () => {
    const installs: unknown[] = [];
    await handleDriverEnsure(
      { package: "escpos@1.2.0@extra", target: "linux-x64" },
      {
        catalog: async () => catalog,
        downloadInfo: async () => ({ ...signed, signature: undefined }),
        installDriver: async (a) => void installs.push(a),
        driverFailed: async () => null,
        log: async () => {},
      },
    );
    expect(installs).toEqual([
      { package: "escpos@1.2.0@extra", target: "linux-x64", url: signed.url, sha256: signed.sha256, signature: null },
    ]);
  });

  it("a failing driver_failed is swallowed", async () => {
    await expect(
      handleDriverEnsure(
        { package: "x@1", target: "t" },
        {
          catalog: async () => [],
          downloadInfo: async () => signed,
          installDriver: async () => null,
          driverFailed: async () => {
            throw "API local do launcher não está de pé";
          },
          log: async () => {},
        },
      ),
    ).resolves.toBe("settled");
  });

  it("takes the first branch's item in catalog order", () => {
    expect(findDriverItem(catalog, "escpos")?.releaseId).toBe("r-escpos-a");
    expect(findDriverItem(catalog, "connect")).toBeUndefined();
  });
});
