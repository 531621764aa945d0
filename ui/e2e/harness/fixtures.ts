// What a scenario file uses: `const e2e = e2eSuite();` at the top of the file
// gives one browser and one page server for the file, and per test a fresh
// fake cloud (on the port the page was built for) and launchers, all torn down
// after each test whether it passed or not.
import { afterAll, afterEach, beforeAll, inject, onTestFailed } from "vitest";
import { chromium, type Browser } from "playwright-core";
import { startFakeCloud, type FakeCloud } from "../../../tests/fake-cloud/server.js";
import { Launcher, type LaunchOptions } from "./launcher";
import { servePage, type PageServer } from "./pageServer";
import { chromiumPath, distDir } from "./paths";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface E2ESuite {
  readonly browser: Browser;
  readonly pageOrigin: string;
  // This test's fake cloud, started on first use.
  cloud(): Promise<FakeCloud>;
  // A launcher with the page open; uses this test's fake cloud.
  launch(options?: LaunchOptions): Promise<Launcher>;
}

export function e2eSuite(): E2ESuite {
  let browser: Browser | undefined;
  let pageServer: PageServer | undefined;
  let cloud: Promise<FakeCloud> | undefined;
  let launchers: Launcher[] = [];

  beforeAll(async () => {
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_ARGS });
    pageServer = await servePage(distDir);
  });

  afterEach(async (ctx) => {
    const failed = ctx.task.result?.state === "fail";
    for (const l of launchers) {
      if (failed) {
        await l.screenshot(`${ctx.task.name}-failed`).catch(() => {});
        console.error(`[${ctx.task.name}]\n${l.diagnostics()}`);
      }
      await l.close();
    }
    launchers = [];
    if (cloud) await (await cloud).close();
    cloud = undefined;
  });

  afterAll(async () => {
    await browser?.close();
    await pageServer?.close();
  });

  const suite: E2ESuite = {
    get browser() {
      if (!browser) throw new Error("the browser starts in beforeAll");
      return browser;
    },
    get pageOrigin() {
      if (!pageServer) throw new Error("the page server starts in beforeAll");
      return pageServer.origin;
    },
    cloud() {
      cloud ??= startFakeCloud({ port: inject("cloudPort"), origin: suite.pageOrigin });
      return cloud;
    },
    async launch(options = {}) {
      const l = new Launcher(suite.browser, await suite.cloud(), suite.pageOrigin, options);
      launchers.push(l);
      return l.start();
    },
  };
  return suite;
}

// For a scenario that wants the fake cloud's log printed when it fails.
export function printCloudLogOnFailure(cloud: FakeCloud): void {
  onTestFailed(() => {
    for (const r of cloud.requests()) console.error(`${r.method} ${r.url} -> ${r.status}`);
  });
}
