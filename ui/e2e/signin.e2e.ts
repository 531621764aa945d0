// Signing in with a one-time code, by e-mail and by WhatsApp, and the two
// refusals a person meets: a wrong code and a contact the cloud does not know.
import { describe, expect, it } from "vitest";
import { e2eSuite } from "./harness/fixtures";
import type { Launcher } from "./harness/launcher";
import { enterCode, requestCode } from "./harness/screens";

const e2e = e2eSuite();

// The sign-in is done once the code step has gone and the session was saved.
async function expectSignedIn(app: Launcher, tokens: { accessToken: string; refreshToken: string }) {
  await app.page.locator("#codigo").waitFor({ state: "detached" });
  await expect.poll(() => app.invocations.filter((i) => i.cmd === "session_save").map((i) => i.args)).toEqual([{ session: tokens }]);
}

describe("sign-in", () => {
  it("signs in by e-mail with the code the cloud sent", async () => {
    const cloud = await e2e.cloud();
    const user = cloud.addUser({ email: "ana@loja.test", name: "Ana Souza" });
    cloud.setOtpCode("482913");
    const app = await e2e.launch();

    await requestCode(app, "  ana@loja.test  ");
    await app.page.getByText("Código enviado para", { exact: false }).waitFor();
    await app.screenshot("signin-code-step");
    const [request] = cloud.requests({ method: "POST", path: "/auth/otp/request" });
    expect(request.json).toEqual({ type: "email", destination: "ana@loja.test" });
    expect(request.headers).toMatchObject({
      "content-type": "application/json",
      "x-vexlo-app-platform": "vexlo-launcher",
      "x-vexlo-app-version": "1.5.3",
    });
    expect(request.headers.authorization).toBeUndefined();

    await enterCode(app, " 482913 ");
    const verify = await cloud.waitForRequest((r) => r.method === "POST" && r.path === "/auth/otp/verify");
    expect(verify.json).toEqual({
      userAuthenticationId: cloud.sentCodes[0].userAuthenticationId,
      code: "482913",
      deviceName: "Vexlo Launcher",
    });
    expect(verify.headers.authorization).toBeUndefined();
    const me = await cloud.waitForRequest((r) => r.method === "GET" && r.path === "/auth/me" && r.status === 200);
    const accessToken = String(me.headers.authorization).replace("Bearer ", "");
    const tokens = { accessToken, refreshToken: expect.stringMatching(/^rt_/) as unknown as string };
    await expectSignedIn(app, tokens);
    await app.screenshot("signin-email-done");
    expect(user.email).toBe("ana@loja.test");
  });

  it("signs in by WhatsApp, whatever way the number is written", async () => {
    const cloud = await e2e.cloud();
    cloud.addUser({ whatsapp: "+55 11 98765-4321", name: "Bruno" });
    cloud.setOtpCode("137246");
    const app = await e2e.launch();

    await app.page.getByLabel("E-mail", { exact: true }).fill("11 98765 4321");
    await requestCode(app, "11 98765 4321", "WhatsApp");
    await app.page.locator("#codigo").waitFor();
    expect(cloud.requests({ method: "POST", path: "/auth/otp/request" })[0].json).toEqual({
      type: "whatsapp",
      destination: "11 98765 4321",
    });
    await enterCode(app, "137246");
    await app.page.locator("#codigo").waitFor({ state: "detached" });
    await expect.poll(() => app.invocations.filter((i) => i.cmd === "session_save").length).toBe(1);
    await app.screenshot("signin-whatsapp-done");
  });

  it("shows the wrong-code text and keeps the code step", async () => {
    const cloud = await e2e.cloud();
    cloud.addUser({ email: "ana@loja.test" });
    cloud.setOtpCode("482913");
    const app = await e2e.launch();

    await requestCode(app, "ana@loja.test");
    await enterCode(app, "000000");
    await app.page.getByRole("alert").filter({ hasText: "Código incorreto ou expirado." }).waitFor();
    await app.screenshot("signin-wrong-code");
    expect(cloud.requests({ method: "POST", path: "/auth/otp/verify" })[0].status).toBe(401);
    expect(cloud.requests({ path: "/auth/refresh" })).toHaveLength(0);
    expect(app.invocations.some((i) => i.cmd === "session_save")).toBe(false);
    await expect.poll(() => app.page.locator("#codigo").isVisible()).toBe(true);

    // Another contact: the typed contact is kept, and so is the old error until the next check.
    await app.page.getByRole("button", { name: "Usar outro contato" }).click();
    await expect.poll(() => app.page.getByLabel("E-mail", { exact: true }).inputValue()).toBe("ana@loja.test");
    await app.page.getByRole("alert").filter({ hasText: "Código incorreto ou expirado." }).waitFor();

    // The right code still signs in.
    await app.page.getByRole("button", { name: "Receber código" }).click();
    await enterCode(app, "482913");
    await app.page.locator("#codigo").waitFor({ state: "detached" });
  });

  it("says when no account has the contact", async () => {
    const cloud = await e2e.cloud();
    cloud.addUser({ email: "ana@loja.test" });
    const app = await e2e.launch();

    await requestCode(app, "ninguem@loja.test");
    await app.page.getByRole("alert").filter({ hasText: "Não encontramos uma conta com esse contato." }).waitFor();
    await app.screenshot("signin-unknown-contact");
    expect(cloud.requests({ method: "POST", path: "/auth/otp/request" })[0].status).toBe(404);
    expect(cloud.sentCodes).toHaveLength(0);
    await expect.poll(() => app.page.getByRole("button", { name: "Receber código" }).isVisible()).toBe(true);
  });

  it("answers a cloud it cannot reach with the generic text", async () => {
    const cloud = await e2e.cloud();
    // Always: a browser sends a request again once when its kept-alive connection drops.
    cloud.script({ method: "POST", path: "/auth/otp/request", drop: true });
    const app = await e2e.launch();

    await requestCode(app, "ana@loja.test");
    await app.page.getByRole("alert").filter({ hasText: "Não foi possível continuar. Tente de novo." }).waitFor();
    await app.screenshot("signin-network-failure");
    // The failure is reported to the cloud's error-reporting envelope route.
    await expect
      .poll(() => cloud.envelopes().flatMap((e) => e.items.map((i) => i.payload?.message)), { timeout: 10_000 })
      .toContain("Falha de rede POST /auth/otp/request");
  });
});
