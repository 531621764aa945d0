// What the card and dialog scenarios share: a signed-in shop with one branch
// whose catalog the test chooses, the page on its main screen, and apps put in
// place through the real command host before the page loads.
import { spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import type { Locator } from "playwright-core";
import type { FakeCloud } from "../../tests/fake-cloud/server.js";
import type { CommandHost } from "./harness/commandHost";
import type { E2ESuite } from "./harness/fixtures";
import type { Launcher } from "./harness/launcher";

export type Published = ReturnType<FakeCloud["publishRelease"]>;

export interface ShopOptions {
  // Catalog entries of the branch, in order.
  items: { platform: string; displayName?: string | null; delivery?: string }[];
  // Runs in the command host before the page loads.
  prepare?: (host: CommandHost, localAppData: string) => Promise<void>;
  // Extra environment of the command host.
  env?: Record<string, string>;
  // The window's size; default the launcher's own.
  viewport?: { width: number; height: number };
}

export async function openShop(e2e: E2ESuite, cloud: FakeCloud, options: ShopOptions): Promise<Launcher> {
  const user = cloud.addUser({ email: "caixa@loja.test", name: "Caixa" });
  cloud.addBranch({ id: "branch-centro", name: "Loja Centro", users: [user.id], items: options.items });
  const session = cloud.issueTokens(user.id);
  let dataDir = "";
  const app = await e2e.launch({
    env: options.env,
    viewport: options.viewport,
    prepare: async (host) => {
      dataDir = host.localAppData;
      await host.invoke("session_save", { session });
      await options.prepare?.(host, dataDir);
    },
  });
  await app.page.getByRole("heading", { name: "Loja Centro" }).waitFor({ timeout: 20_000 });
  return app;
}

// The launcher's data folder under LOCALAPPDATA.
export const dataRoot = (localAppData: string) => path.join(localAppData, "Vexlo");
export const appDir = (localAppData: string, platform: string) => path.join(dataRoot(localAppData), "apps", platform);
export const launcherLog = (localAppData: string) =>
  fs.readFileSync(path.join(dataRoot(localAppData), "logs", "launcher.log"), "utf8");

// A shop where the Node runtime and one Node app are installed (and the app
// runs) before the page loads; `then` runs after that, e.g. to publish a newer
// version the page then finds.
export async function openShopWithApp(
  e2e: E2ESuite,
  cloud: FakeCloud,
  options: {
    platform: string;
    version: string;
    items: ShopOptions["items"];
    then?: () => void;
    env?: ShopOptions["env"];
    viewport?: ShopOptions["viewport"];
  },
): Promise<Launcher> {
  const runtime = cloud.publishRelease({ platform: "vexlo-node", version: "20.1.0", template: "node-runtime" });
  const release = cloud.publishRelease({ platform: options.platform, version: options.version, template: "node-app" });
  return openShop(e2e, cloud, {
    items: options.items,
    env: options.env,
    viewport: options.viewport,
    prepare: async (host) => {
      await installRuntime(host, runtime);
      await installRelease(host, release, appSteps(options.platform));
      options.then?.();
    },
  });
}

export function card(app: Launcher, platform: string): Locator {
  return app.page.locator(`article[data-platform="${platform}"]`);
}

export function artifactOf(release: Published) {
  const a = release.artifacts[0];
  return { url: a.url, sha256: a.sha256, signature: a.signature };
}

export async function installRuntime(host: CommandHost, release: Published): Promise<void> {
  await host.invoke("install_runtime", {
    platform: release.platform,
    request: { version: release.version, releaseId: release.id, ...artifactOf(release) },
  });
}

// Installs (and, through the release's start step, starts) an app.
export async function installRelease(host: CommandHost, release: Published, steps: unknown[]): Promise<void> {
  const outcome = (await host.invoke("install_release", {
    request: { app: release.platform, toVersion: release.version, steps, releaseId: release.id, ...artifactOf(release) },
  })) as { status: string; error: string | null };
  if (outcome.status !== "succeeded") throw new Error(`install of ${release.platform} ${outcome.status}: ${outcome.error}`);
}

// As a real plan: the app stops before its folder is swapped (a fresh install finds nothing to stop).
export const appSteps = (platform: string) => [
  { kind: "stop", service: platform },
  { kind: "extract" },
  { kind: "swap" },
  { kind: "start", service: platform },
];

// Serves one artifact slowly: `head` bytes at once, then the rest only once
// released, so a test can look at (and cancel) a download that is running.
export class SlowArtifact {
  private server: http.Server;
  private waiting: (() => void)[] = [];
  private released = false;
  requests = 0;
  url = "";

  constructor(
    private readonly bytes: Buffer,
    private readonly head: number,
  ) {
    this.server = http.createServer((req, res) => {
      this.requests++;
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(this.bytes.length) });
      if (this.head > 0) res.write(this.bytes.subarray(0, this.head));
      const rest = () => res.end(this.bytes.subarray(this.head));
      if (this.released) rest();
      else this.waiting.push(rest);
      req.on("close", () => (this.waiting = this.waiting.filter((w) => w !== rest)));
    });
  }

  async start(name: string): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    const port = (this.server.address() as { port: number }).port;
    this.url = `http://127.0.0.1:${port}/${name}`;
    return this;
  }

  release(): void {
    this.released = true;
    for (const w of this.waiting.splice(0)) w();
  }

  async close(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// Bytes of a published artifact, fetched from the fake cloud on a connection
// of its own: a kept-alive one from an earlier test may be closed under it.
// The cloud points the release's download at a slow server; the digest and the
// signature stay the real ones, so the install proves what arrives.
export function scriptSlowDownload(cloud: FakeCloud, release: Published, slow: SlowArtifact, size: number): void {
  const a = release.artifacts[0];
  cloud.script({
    method: "GET",
    path: `/me/releases/${release.id}/download`,
    status: 200,
    body: {
      version: release.version,
      sizeBytes: size,
      url: slow.url,
      sha256: a.sha256,
      signature: a.signature,
      installSteps: appSteps(release.platform),
    },
  });
}

export function artifactBytes(release: Published): Promise<Buffer> {
  return bytesAt(release.artifacts[0].url);
}

// The bytes served at url, fetched on a connection of its own.
export function bytesAt(url: string): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    http
      .get(url, { agent: false }, (res) => {
        const parts: Buffer[] = [];
        res.on("data", (b: Buffer) => parts.push(b));
        res.on("end", () =>
          res.statusCode === 200 ? resolve(Buffer.concat(parts)) : reject(new Error(`${url}: HTTP ${res.statusCode}`)),
        );
        res.on("error", reject);
      })
      .on("error", reject);
  });
}

// A stand-in for the store server: a process that answers the first
// administrator's route on the port of the app's .env, recorded as the
// running vexlo-edge of an installed release.
export async function standInStoreServer(localAppData: string): Promise<{ child: ChildProcess; port: number }> {
  const dir = appDir(localAppData, "vexlo-edge");
  fs.mkdirSync(dir, { recursive: true });
  const script = `
const http = require("node:http");
let created = false;
const server = http.createServer((req, res) => {
  process.stdout.write(req.method + " " + req.url + "\\n");
  if (req.url !== "/auth/bootstrap-admin") { res.writeHead(404); return res.end(); }
  res.setHeader("content-type", "application/json");
  if (req.method === "GET") return res.end(JSON.stringify({ available: !created }));
  if (created) { res.writeHead(409); return res.end("{}"); }
  created = true;
  res.writeHead(201);
  res.end(JSON.stringify({ username: "admin", pin: "482913" }));
});
server.listen(0, "127.0.0.1", () => process.stdout.write("port " + server.address().port + "\\n"));
`;
  const child = spawn(process.execPath, ["-e", script], { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
  const startedAt = new Date().toISOString();
  const port = await new Promise<number>((resolve, reject) => {
    child.stdout!.on("data", (d: Buffer) => {
      const m = /port (\d+)/.exec(d.toString());
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", () => reject(new Error("store-server stand-in ended")));
  });
  fs.writeFileSync(
    path.join(dir, ".vexlo-release.json"),
    JSON.stringify({ platform: "vexlo-edge", version: "1.0.0", releaseId: null, installedAt: startedAt }),
  );
  fs.writeFileSync(path.join(dir, ".env"), `NODE_ENV=production\nPORT=${port}\n`, { mode: 0o600 });
  fs.writeFileSync(path.join(dir, ".vexlo-process.json"), JSON.stringify({ pid: child.pid, startedAt }));
  return { child, port };
}
