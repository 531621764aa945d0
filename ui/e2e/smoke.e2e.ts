// The harness itself: the built page opens, its bridge reaches the real
// command host, and the fake cloud answers the page's origin.
import { describe, expect, it } from "vitest";
import { e2eSuite } from "./harness/fixtures";
import type { PageWindow } from "./harness/pageWindow";
import { waitForMainScreen } from "./harness/screens";

const e2e = e2eSuite();

describe("harness", () => {
  it("opens the page on the sign-in screen", async () => {
    const app = await e2e.launch();
    await app.page.getByRole("heading", { name: "Vexlo Suite" }).waitFor();
    await app.page.getByRole("button", { name: "Receber código" }).waitFor();
    await app.screenshot("smoke-first-screen");
  });

  it("forwards the page's commands to the command host and back", async () => {
    const app = await e2e.launch();
    const answers = await app.page.evaluate(async () => {
      const ipc = (window as PageWindow).__VEXLO_IPC__!;
      const target = await ipc.invoke("runtime_target", {});
      const refused = await ipc.invoke("no_such_command", {}).then(
        () => "resolved",
        (e: Error & { kind?: string }) => ({ isError: e instanceof Error, message: e.message, kind: e.kind }),
      );
      return { target, refused };
    });
    expect(answers).toEqual({
      target: "linux-x64",
      refused: { isError: true, message: "Command no_such_command not found", kind: "unknown_command" },
    });
    expect(app.invocations.map((i) => i.cmd)).toContain("runtime_target");
  });

  it("hands backend events to the page's listeners", async () => {
    const app = await e2e.launch();
    await app.page.evaluate(() => {
      const page = window as PageWindow;
      const seen: unknown[] = (page.__seen = []);
      return page.__VEXLO_IPC__!.listen("download-progress", (e: unknown) => seen.push(e));
    });
    // A real signed download through the command layer raises progress events.
    const cloud = await e2e.cloud();
    const release = cloud.publishRelease({ platform: "vexlo-edge", version: "1.0.0", template: "node-app" });
    const artifact = release.artifacts[0];
    const saved = await app.host.invoke("download_artifact", {
      request: {
        platform: "vexlo-edge",
        fileName: "edge.tar.gz",
        directory: app.localAppData,
        url: artifact.url,
        sha256: artifact.sha256,
        signature: artifact.signature,
      },
    });
    expect(JSON.stringify(saved)).toContain("edge.tar.gz");
    await expect
      .poll(() => app.page.evaluate(() => (window as PageWindow).__seen?.length ?? 0), { timeout: 10_000 })
      .toBeGreaterThan(0);
  });

  it("lets the page call the fake cloud across origins", async () => {
    const cloud = await e2e.cloud();
    const app = await e2e.launch();
    const status = await app.page.evaluate(async (url) => {
      const r = await fetch(`${url}/auth/me`, {
        headers: { "content-type": "application/json", "x-vexlo-app-platform": "vexlo-launcher", "x-vexlo-app-version": "1.5.3" },
      });
      return { status: r.status, body: await r.json() };
    }, cloud.url);
    expect(status).toEqual({ status: 401, body: { code: "CLOUD_UNAUTHORIZED" } });
    expect(cloud.requests({ method: "OPTIONS", path: "/auth/me" })).toHaveLength(1);
    expect(cloud.requests({ method: "GET", path: "/auth/me" })[0].headers["x-vexlo-app-version"]).toBe("1.5.3");
  });

  it("draws the main screen under the page's content policy, which keeps requests to the cloud", async () => {
    const cloud = await e2e.cloud();
    const user = cloud.addUser({ email: "gerente@loja.test", name: "Gerente" });
    cloud.publishRelease({ platform: "vexlo-frontman", version: "1.8.0", template: "node-app" });
    cloud.addBranch({ id: "branch-centro", name: "Loja Centro", users: [user.id], items: [{ platform: "vexlo-frontman" }] });
    const app = await e2e.launch({ session: cloud.issueTokens(user.id) });
    await waitForMainScreen(app);
    await app.page.getByText("Loja Centro").first().waitFor();
    const policy = await app.page.evaluate(
      () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content") ?? "",
    );
    expect(policy).toContain("default-src 'self'");
    expect(policy).toContain(`connect-src 'self' ${cloud.url}`);
    expect(policy).toContain("frame-src 'none'");
    expect(policy).toContain("object-src 'none'");
    expect(policy).toContain("base-uri 'none'");
    expect(policy).toContain("form-action 'none'");
    // The page itself needed nothing the policy refuses.
    expect(app.consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l))).toEqual([]);
    // Elsewhere is out of reach: the same cloud under another name, and a frame.
    const elsewhere = cloud.url.replace("127.0.0.1", "localhost");
    const fetched = await app.page.evaluate(
      (url) =>
        fetch(`${url}/__trial/fetch`).then(
          () => "ok",
          () => "refused",
        ),
      elsewhere,
    );
    expect(fetched).toBe("refused");
    await app.page.evaluate((url) => {
      const frame = document.createElement("iframe");
      frame.src = `${url}/__trial/frame`;
      document.body.append(frame);
      return new Promise((resolve) => frame.addEventListener("load", resolve));
    }, elsewhere);
    expect(cloud.requests({}).filter((r) => r.path.startsWith("/__trial/"))).toEqual([]);
  });
});
