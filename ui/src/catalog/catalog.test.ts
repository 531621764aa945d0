import { describe, expect, it } from "vitest";
import type { LocalState } from "../lib/commands";
import { groupBranchItems, isUpdateAvailable, mergeLocalState, parseVersion, runningSummary } from "./catalog";
import { appKind, appLabel, docsLink, type CatalogItem } from "./platforms";

describe("isUpdateAvailable", () => {
  it.each([
    { published: "1.6.0", installed: "1.5", want: true },
    { published: "v1.5.3", installed: "1.5.3", want: false },
    { published: "1.0.0-rc.1", installed: "1.0.0", want: false },
    { published: "2.0.0-beta.1", installed: "1.9.0", want: true },
    { published: "1.0.0", installed: "1.0.0-rc.1", want: true },
    { published: "1.0.0-rc.10", installed: "1.0.0-rc.9", want: true },
    { published: "1.0.0-rc.1", installed: "1.0.0-1", want: true }, // alphanumeric above numeric
    { published: "1.2.3+build.9", installed: "1.2.3+build.1", want: false },
    { published: "1.10.0", installed: "1.9.9", want: true },
    { published: " 1.2.4 ", installed: "1.2.3", want: true },
    { published: null, installed: "1.0.0", want: false },
    { published: "", installed: "1.0.0", want: false },
    { published: "latest", installed: "1.0.0", want: false },
    { published: "latest", installed: "garbage", want: false },
    { published: "1.0.0", installed: "garbage", want: true },
    { published: "1.0.0", installed: "01.0.0", want: true },
    { published: "=1.2.3", installed: "1.0.0", want: false },
    { published: "9007199254740992.0.0", installed: "1.0.0", want: false },
  ])("$published over $installed -> $want", ({ published, installed, want }) => {
    expect(isUpdateAvailable(published, installed)).toBe(want);
  });
});

describe("parseVersion", () => {
  it.each([
    { text: "1.2.3", ok: true },
    { text: "v1.2.3", ok: true },
    { text: "1.2.3-alpha.1+sha.5", ok: true },
    { text: "9007199254740991.0.0", ok: true },
    { text: "1.5", ok: false },
    { text: "01.2.3", ok: false },
    { text: "=1.2.3", ok: false },
    { text: "1.2.3-01", ok: false },
    { text: "1.2.3.4", ok: false },
    { text: `1.2.3-${"a".repeat(251)}`, ok: false },
    { text: `1.2.3-${"a".repeat(250)}`, ok: true },
  ])("$text", ({ text, ok }) => expect(parseVersion(text) !== null).toBe(ok));

  it("v1.2.3 equals 1.2.3", () => expect(parseVersion("v1.2.3")?.compare("1.2.3")).toBe(0));
});

const item = (platform: string, extra: Partial<CatalogItem> = {}): CatalogItem => ({
  platform,
  displayName: null,
  delivery: "managed",
  latestVersion: "2.0.0",
  releaseId: "r",
  notes: null,
  ...extra,
});

const running = { pid: 10, startedAt: "2026-12-17T05:00:00Z", url: "http://192.168.0.2:3000" };

function local(parts: Partial<LocalState> = {}): LocalState {
  return {
    machineId: "m",
    customerCompanyBranchId: null,
    specs: { os: "linux", osVersion: null, arch: "x86_64", cpuCores: 4, memoryMb: 8000, diskFreeMb: null },
    installed: [],
    runtimes: [
      { platform: "vexlo-postgres", version: null },
      { platform: "vexlo-node", version: null },
    ],
    ...parts,
  };
}

const interrupted = {
  fromVersion: "1.0.0",
  toVersion: "1.1.0",
  status: "rolled_back" as const,
  recovery: ["código restaurado do ZIP"],
  undoneAt: "2026-03-01T10:00:00+00:00",
};

describe("mergeLocalState", () => {
  it("leaves the items alone before the local state is known", () => {
    const items = [item("vexlo-edge")];
    expect(mergeLocalState(items, undefined)).toBe(items);
  });

  it.each([
    {
      name: "installed and running app",
      state: local({ installed: [{ platform: "vexlo-edge", version: "1.0.0", releaseId: null, installedAt: null, running }] }),
      platform: "vexlo-edge",
      want: { installedVersion: "1.0.0", updateAvailable: true, running, isRuntime: false },
    },
    {
      name: "an install the last start undid travels with the item",
      state: local({
        installed: [
          {
            platform: "vexlo-edge",
            version: "1.0.0",
            releaseId: null,
            installedAt: null,
            running: null,
            interruptedInstall: interrupted,
          },
        ],
      }),
      platform: "vexlo-edge",
      want: { installedVersion: "1.0.0", updateAvailable: true, running: null, isRuntime: false, interruptedInstall: interrupted },
    },
    {
      name: "installed, stopped, up to date",
      state: local({ installed: [{ platform: "vexlo-edge", version: "2.0.0", releaseId: null, installedAt: null, running: null }] }),
      platform: "vexlo-edge",
      want: { installedVersion: "2.0.0", updateAvailable: false, running: null, isRuntime: false },
    },
    {
      name: "first installed entry wins",
      state: local({
        installed: [
          { platform: "vexlo-edge", version: "1.5.0", releaseId: null, installedAt: null, running: null },
          { platform: "vexlo-edge", version: "9.0.0", releaseId: null, installedAt: null, running },
        ],
      }),
      platform: "vexlo-edge",
      want: { installedVersion: "1.5.0", updateAvailable: true, running: null, isRuntime: false },
    },
    {
      name: "runtime not installed",
      state: local(),
      platform: "vexlo-node",
      want: { running: null, isRuntime: true },
    },
    {
      name: "runtime installed: its version holds over an app entry",
      state: local({
        runtimes: [{ platform: "vexlo-node", version: "2.0.0" }],
        installed: [{ platform: "vexlo-node", version: "1.0.0", releaseId: null, installedAt: null, running: null }],
      }),
      platform: "vexlo-node",
      want: { installedVersion: "2.0.0", updateAvailable: false, running: null, isRuntime: true },
    },
    {
      name: "runtime without a version falls back to the app entry",
      state: local({ installed: [{ platform: "vexlo-node", version: "1.0.0", releaseId: null, installedAt: null, running: null }] }),
      platform: "vexlo-node",
      want: { installedVersion: "1.0.0", updateAvailable: true, running: null, isRuntime: true },
    },
    {
      name: "empty installed version counts as not installed",
      state: local({ installed: [{ platform: "vexlo-edge", version: "", releaseId: null, installedAt: null, running }] }),
      platform: "vexlo-edge",
      want: { running: null, isRuntime: false },
    },
  ])("$name", ({ state, platform, want }) => {
    const [merged] = mergeLocalState([item(platform)], state);
    expect(merged).toEqual({ ...item(platform), ...want });
  });
});

describe("groupBranchItems", () => {
  const catalog = [
    item("vexlo-kitchen", { delivery: "download" }),
    item("vexlo-frontman"),
    item("vexlo-edge"),
    item("vexlo-node"),
    item("vexlo-connect"),
    item("vexlo-postgres"),
    item("vexlo-odd", { delivery: "sideload" }),
    item("vexlo-connect-driver-escpos"),
    item("vexlo-menu"),
    item("vexlo-connect-driver-zebra", { delivery: "download" }),
  ];
  const platforms = (items: CatalogItem[]) => items.map((i) => i.platform);
  const app = (platform: string, run: typeof running | null = null) => ({
    platform,
    version: "1.0.0",
    releaseId: null,
    installedAt: null,
    running: run,
  });

  it.each([
    {
      name: "nothing installed",
      state: local(),
      want: {
        machine: ["vexlo-frontman", "vexlo-edge", "vexlo-connect", "vexlo-odd", "vexlo-menu"],
        runtimes: ["vexlo-node", "vexlo-postgres"],
        android: ["vexlo-kitchen"],
        installed: 0,
        running: 0,
      },
    },
    {
      name: "installed first, catalog order kept in each half",
      state: local({
        installed: [app("vexlo-menu"), app("vexlo-edge", running)],
        runtimes: [
          { platform: "vexlo-postgres", version: "17.0.0" },
          { platform: "vexlo-node", version: null },
        ],
      }),
      want: {
        machine: ["vexlo-edge", "vexlo-menu", "vexlo-frontman", "vexlo-connect", "vexlo-odd"],
        runtimes: ["vexlo-postgres", "vexlo-node"],
        android: ["vexlo-kitchen"],
        installed: 2,
        running: 1,
      },
    },
    {
      name: "driver packages are no apps, also once the connector's request installed one",
      state: local({ installed: [app("vexlo-connect-driver-escpos"), app("vexlo-connect", running)] }),
      want: {
        machine: ["vexlo-connect", "vexlo-frontman", "vexlo-edge", "vexlo-odd", "vexlo-menu"],
        runtimes: ["vexlo-node", "vexlo-postgres"],
        android: ["vexlo-kitchen"],
        installed: 1,
        running: 1,
      },
    },
    {
      name: "before the local state, runtimes count as apps of this machine",
      state: undefined,
      want: {
        machine: ["vexlo-frontman", "vexlo-edge", "vexlo-node", "vexlo-connect", "vexlo-postgres", "vexlo-odd", "vexlo-menu"],
        runtimes: [],
        android: ["vexlo-kitchen"],
        installed: 0,
        running: 0,
      },
    },
  ])("$name", ({ state, want }) => {
    const groups = groupBranchItems(catalog, state);
    expect({
      machine: platforms(groups.machine),
      runtimes: platforms(groups.runtimes),
      android: platforms(groups.android),
      installed: groups.installed,
      running: groups.running,
    }).toEqual(want);
  });

  it.each([
    { running: 0, installed: 1, want: "0 de 1 app no ar" },
    { running: 2, installed: 3, want: "2 de 3 apps no ar" },
    { running: 1, installed: 1, want: "1 de 1 app no ar" },
  ])("$want", ({ running: r, installed, want }) => expect(runningSummary(r, installed)).toBe(want));
});

describe("platform rules", () => {
  it.each([
    { it: item("vexlo-kitchen", { delivery: "download", isRuntime: true }), want: "android" },
    { it: item("vexlo-node", { isRuntime: true }), want: "runtime" },
    { it: item("vexlo-frontman", { isRuntime: true }), want: "runtime" },
    { it: item("vexlo-self"), want: "frontend" },
    { it: item("vexlo-dashboard"), want: "frontend" },
    { it: item("vexlo-edge"), want: "backend" },
    { it: item("vexlo-node"), want: "backend" },
    { it: item("vexlo-odd", { delivery: "sideload" }), want: "backend" },
  ])("appKind $it.platform $it.delivery -> $want", ({ it: i, want }) => expect(appKind(i)).toBe(want));

  it.each([
    { it: item("vexlo-edge", { displayName: "Servidor Centro" }), want: "Servidor Centro" },
    { it: item("vexlo-edge", { displayName: "" }), want: "" },
    { it: item("vexlo-edge", { displayName: null }), want: "Servidor da loja" },
    { it: item("vexlo-orders", { displayName: undefined }), want: "App do garçom" },
    { it: item("vexlo-new", { displayName: null }), want: "vexlo-new" },
    { it: item("constructor", { displayName: null }), want: "constructor" },
  ])("appLabel $it.platform -> '$want'", ({ it: i, want }) => expect(appLabel(i)).toBe(want));

  it.each([
    { platform: "vexlo-dashboard", want: "https://docs.vexlo.com.br/conta" },
    { platform: "vexlo-postgres", want: "https://docs.vexlo.com.br/instalacao/dependencias-node-e-postgres" },
    { platform: "vexlo-driver", want: "https://docs.vexlo.com.br/app-entregador/app-do-entregador" },
    { platform: "vexlo-new", want: "https://docs.vexlo.com.br/instalacao" },
    { platform: "toString", want: "https://docs.vexlo.com.br/instalacao" },
  ])("docsLink $platform", ({ platform, want }) => expect(docsLink(platform)).toBe(want));
});
