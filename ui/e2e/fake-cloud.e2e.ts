// The fake cloud itself, where a browser scenario would only notice a mistake
// as a confusing failure: its signatures are what Debian's minisign accepts,
// its update route answers the update service's shapes, and its control API
// scripts answers over HTTP.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startFakeCloud, type FakeCloud } from "../../tests/fake-cloud/server.js";

let cloud: FakeCloud;
let dir: string;

beforeEach(async () => {
  cloud = await startFakeCloud({ origin: "http://127.0.0.1:1" });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-fake-cloud-"));
});

afterEach(async () => {
  await cloud.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Runs Debian's minisign over the bytes and the signature text; answers whether it verified.
function minisignVerifies(bytes: Buffer, signature: string, publicKeyFile: string): boolean {
  fs.writeFileSync(path.join(dir, "file"), bytes);
  fs.writeFileSync(path.join(dir, "file.minisig"), signature);
  fs.writeFileSync(path.join(dir, "key.pub"), publicKeyFile);
  try {
    execFileSync("minisign", ["-Vq", "-p", path.join(dir, "key.pub"), "-m", path.join(dir, "file")], { stdio: "pipe" });
    return true;
  } catch {
    return false;
  }
}

async function get(url: string, headers: Record<string, string> = {}) {
  const r = await fetch(url, { headers });
  return { status: r.status, headers: r.headers, bytes: Buffer.from(await r.arrayBuffer()) };
}

describe("fake cloud", () => {
  it.each([
    { template: "node-app", format: "tar.gz" as const },
    { template: "connect", format: "tar.gz" as const },
    { template: "node-app", format: "zip" as const },
  ])("serves a $template release as $format signed with the release key", async ({ template, format }) => {
    const release = cloud.publishRelease({ platform: "vexlo-frontman", version: "1.0.0", template, format });
    const [artifact] = release.artifacts;
    const served = await get(artifact.url);
    expect(served.status).toBe(200);
    expect(served.bytes.length).toBe(artifact.sizeBytes);
    expect(minisignVerifies(served.bytes, artifact.signature!, cloud.releaseKey.publicKeyFile)).toBe(true);
    expect(
      minisignVerifies(Buffer.concat([served.bytes, Buffer.from("x")]), artifact.signature!, cloud.releaseKey.publicKeyFile),
    ).toBe(false);
    expect(cloud.releasePublicKey).toHaveLength(56);
  });

  it("ships a connector that answers /health with its version and publishes its port where the launcher reads it", async () => {
    const release = cloud.publishRelease({ platform: "vexlo-connect", version: "1.4.0", template: "connect" });
    const served = await get(release.artifacts[0].url);
    const app = path.join(dir, "app");
    const local = path.join(dir, "local");
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(dir, "connect.tar.gz"), served.bytes);
    execFileSync("tar", ["-xzf", path.join(dir, "connect.tar.gz"), "-C", app]);
    const child = spawn(path.join(app, "Vexlo.Connect"), [], {
      cwd: app,
      env: { ...process.env, LOCALAPPDATA: local },
      stdio: "ignore",
    });
    try {
      const published = path.join(local, "vexlo-connect", "local-api.json");
      await expect.poll(() => fs.existsSync(published), { timeout: 10_000 }).toBe(true);
      const { port } = JSON.parse(fs.readFileSync(published, "utf8")) as { port: number };
      const health = await fetch(`http://127.0.0.1:${port}/health`);
      expect(health.status).toBe(200);
      expect(await health.json()).toEqual({ status: "ok", version: "1.4.0", busy: false });
    } finally {
      child.kill("SIGKILL");
    }
  });

  it("publishes a release without a signature when asked", async () => {
    const release = cloud.publishRelease({ platform: "vexlo-frontman", version: "1.0.0", template: "node-app", signed: false });
    expect(release.artifacts[0].signature).toBeNull();
  });

  it.each([
    { shape: "flat" as const, current: "1.5.3", status: 200 },
    { shape: "platforms" as const, current: "1.5.3", status: 200 },
    { shape: "flat" as const, current: "1.6.0", status: 204 },
    { shape: "flat" as const, current: "2.0.0", status: 204 },
  ])("answers the update check ($shape, running $current) with $status", async ({ shape, current, status }) => {
    cloud.publishLauncherUpdate({ version: "1.6.0", notes: "Correções", shape });
    const r = await fetch(`${cloud.url}/public/launcher/update/linux-x86_64/${current}`);
    expect(r.status).toBe(status);
    if (status === 204) return;
    const body = await r.json();
    expect(body).toMatchObject({ version: "1.6.0", notes: "Correções", pub_date: expect.any(String) });
    const where = shape === "flat" ? body : body.platforms["linux-x86_64"];
    const file = await get(where.url);
    const publicKeyFile = Buffer.from(cloud.updatePublicKey, "base64").toString("utf8");
    expect(cloud.updatePublicKey).toHaveLength(152);
    expect(minisignVerifies(file.bytes, Buffer.from(where.signature, "base64").toString("utf8"), publicKeyFile)).toBe(true);
  });

  it("signs a broken launcher update so that it does not verify", async () => {
    const published = cloud.publishLauncherUpdate({ version: "1.6.0", badSignature: true });
    const file = await get(published.url);
    const publicKeyFile = Buffer.from(cloud.updatePublicKey, "base64").toString("utf8");
    expect(minisignVerifies(file.bytes, Buffer.from(published.signature, "base64").toString("utf8"), publicKeyFile)).toBe(false);
  });

  it("is scripted and read over its control API", async () => {
    const control = (op: string, body: unknown) =>
      fetch(`${cloud.url}/__control/${op}`, { method: "POST", body: JSON.stringify(body) }).then((r) => r.json());
    const user = await control("users", { email: "ana@loja.test" });
    await control("otp-code", { code: "111222" });
    await control("script", { method: "POST", path: "/auth/otp/request", status: 503, body: { code: "BUSY" }, times: 1 });
    const ask = () =>
      fetch(`${cloud.url}/auth/otp/request`, {
        method: "POST",
        body: JSON.stringify({ type: "email", destination: "ana@loja.test" }),
      });
    expect((await ask()).status).toBe(503);
    expect((await ask()).status).toBe(200);
    const state = await fetch(`${cloud.url}/__control/state`).then((r) => r.json());
    expect(state.sentCodes.map((s: { code: string }) => s.code)).toEqual(["111222"]);
    expect(state.users[0].id).toBe(user.id);
    const log = await fetch(`${cloud.url}/__control/log`).then((r) => r.json());
    expect(log.map((e: { status: number; rule: number | null }) => [e.status, e.rule !== null])).toEqual([
      [503, true],
      [200, false],
    ]);
  });

  it("allows only the page's origin, preflight included", async () => {
    const preflight = (origin: string) =>
      fetch(`${cloud.url}/me/catalog`, {
        method: "OPTIONS",
        headers: { origin, "access-control-request-method": "GET", "access-control-request-headers": "authorization" },
      });
    const allowed = await preflight("http://127.0.0.1:1");
    expect(allowed.headers.get("access-control-allow-origin")).toBe("http://127.0.0.1:1");
    expect(allowed.headers.get("access-control-allow-headers")).toBe("authorization");
    const other = await preflight("http://elsewhere.test");
    expect(other.headers.get("access-control-allow-origin")).toBeNull();
  });
});
