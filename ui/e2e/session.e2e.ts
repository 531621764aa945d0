// The stored session across starts of the launcher: restored, renewed once
// when its access token expired, kept when the cloud cannot be reached or
// refuses the launcher's version, deleted only when the cloud refuses it.
import { describe, expect, it } from "vitest";
import { e2eSuite } from "./harness/fixtures";
import type { Launcher } from "./harness/launcher";
import { signInByEmail, waitForMainScreen, waitForSignInScreen, waitForUpdateRequiredScreen } from "./harness/screens";

const e2e = e2eSuite();

const sessionWrites = (app: Launcher, cmd: "session_save" | "session_clear") => app.invocations.filter((i) => i.cmd === cmd);

async function account() {
  const cloud = await e2e.cloud();
  const user = cloud.addUser({ email: "ana@loja.test", name: "Ana Souza" });
  cloud.addBranch({ name: "Loja Centro", users: [user.id] });
  return { cloud, user };
}

describe("stored session", () => {
  it("signs in by itself when the launcher starts again", async () => {
    const { cloud } = await account();
    cloud.setOtpCode("482913");
    const app = await e2e.launch();
    await signInByEmail(app, "ana@loja.test", "482913");
    const saved = sessionWrites(app, "session_save")[0].args as { session: { accessToken: string } };

    cloud.clearLog();
    await app.restart();
    await waitForMainScreen(app);
    await app.screenshot("session-restored");
    expect(cloud.requests({ path: "/auth/otp/*" })).toHaveLength(0);
    const me = cloud.requests({ method: "GET", path: "/auth/me" });
    expect(me.map((r) => [r.status, r.headers.authorization])).toEqual([[200, `Bearer ${saved.session.accessToken}`]]);
  });

  it("renews an expired access token once and saves the new pair", async () => {
    const { cloud, user } = await account();
    const session = cloud.issueTokens(user.id);
    cloud.expireAccessTokens();
    const app = await e2e.launch({ session });
    await waitForMainScreen(app);

    const refreshes = cloud.requests({ method: "POST", path: "/auth/refresh" });
    expect(refreshes.map((r) => r.json)).toEqual([{ refreshToken: session.refreshToken }]);
    // The renewal carries content-type only: no platform, version or token.
    expect(refreshes[0].headers["x-vexlo-app-version"]).toBeUndefined();
    expect(refreshes[0].headers.authorization).toBeUndefined();
    expect(cloud.requests({ method: "GET", path: "/auth/me" }).map((r) => r.status)).toEqual([401, 200]);
    const saves = sessionWrites(app, "session_save").map((i) => i.args) as { session: { refreshToken: string } }[];
    expect(saves).toHaveLength(1);
    expect(saves[0].session.refreshToken).not.toBe(session.refreshToken);
    expect(await app.host.invoke("session_load")).toEqual(saves[0].session);
  });

  it("keeps the stored session when the cloud cannot be reached at start", async () => {
    const { cloud, user } = await account();
    const session = cloud.issueTokens(user.id);
    const drop = cloud.script({ path: "/auth/me", drop: true });
    const app = await e2e.launch({ session });
    await waitForSignInScreen(app);
    await app.screenshot("session-offline-start");
    expect(sessionWrites(app, "session_clear")).toHaveLength(0);
    expect(await app.host.invoke("session_load")).toEqual(session);

    // Back online, the next start signs in with the same session.
    cloud.unscript(drop);
    await app.restart();
    await waitForMainScreen(app);
  });

  it("deletes the stored session when the cloud refuses its renewal", async () => {
    const { cloud, user } = await account();
    const session = cloud.issueTokens(user.id);
    cloud.expireAccessTokens();
    cloud.revokeRefreshTokens();
    const app = await e2e.launch({ session });
    await waitForSignInScreen(app);
    expect(cloud.requests({ method: "POST", path: "/auth/refresh" }).map((r) => r.status)).toEqual([401]);
    await expect.poll(() => app.host.invoke("session_load")).toBeNull();
  });

  it("shows the update-required screen when the cloud refuses this version, and keeps the session", async () => {
    const { cloud, user } = await account();
    const session = cloud.issueTokens(user.id);
    cloud.setMinimumLauncherVersion("1.6.0");
    const app = await e2e.launch({ session });
    await waitForUpdateRequiredScreen(app);
    await app.screenshot("update-required");
    expect(cloud.requests({ method: "GET", path: "/auth/me" }).map((r) => r.status)).toEqual([426]);
    expect(sessionWrites(app, "session_clear")).toHaveLength(0);
    expect(await app.host.invoke("session_load")).toEqual(session);
  });

  it("keeps the session in the real Secret Service across two runs of the backend", async () => {
    const { cloud } = await account();
    cloud.setOtpCode("482913");
    const app = await e2e.launch({ sessionStore: "secret-service" });
    await signInByEmail(app, "ana@loja.test", "482913");
    // The page queues the write without waiting for it: its answer comes after the main screen,
    // later still on a loaded machine, and the restart below must come after it.
    await expect.poll(() => sessionWrites(app, "session_save").map((i) => i.answer)).toEqual([{ ok: true, value: null }]);

    // A new backend process over the same keyring: the session comes back from it.
    cloud.clearLog();
    await app.restart({ newHost: true });
    await waitForMainScreen(app);
    await app.screenshot("session-restored-secret-service");
    expect(cloud.requests({ method: "GET", path: "/auth/me" }).map((r) => r.status)).toEqual([200]);
    expect(cloud.requests({ path: "/auth/otp/*" })).toHaveLength(0);
  });
});
