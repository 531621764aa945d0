import * as Sentry from "@sentry/browser";
import { afterAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/bridge";
import { startFakeCloud, type CloudCall } from "../test/fakeCloud";

// The page's settings are fixed when its modules load: point them at the
// fake cloud first, then load them.
const cloud = await startFakeCloud();
vi.stubEnv("VITE_CLOUD_BASE_URL", cloud.url);
const {
  ApiError,
  CloudSessionChangedError,
  CloudShapeError,
  CloudTimeoutError,
  CloudUnreachableError,
  bodyErrorCode,
  cloudHeaders,
  cloudOrigin,
  cloudRequest,
  normaliseRoute,
  refreshSession,
  releaseDownloadPath,
} = await import("./cloud");
const { initErrorReporting, startErrorReporting } = await import("./errorReporting");
const { isCancellation } = await import("./commands");
const { useAuthStore, sessionWritesSettled } = await import("../stores/auth");
const { useLauncherUpdateGateStore } = await import("../stores/launcherUpdateGate");

afterAll(() => cloud.close());

let bridge: FakeBridge;
beforeEach(() => {
  cloud.reset();
  useAuthStore.setState({ accessToken: null, refreshToken: null, user: null });
  useLauncherUpdateGateStore.setState({ mustUpdate: false });
  bridge = installFakeBridge({ session_save: () => null, session_clear: () => null, log_line: () => null });
});

function signIn(accessToken = "A1", refreshToken = "R1") {
  useAuthStore.setState({ accessToken, refreshToken, user: { email: "loja@exemplo.com" } });
}

// The bearer token a call carried, or none.
const bearer = (c: CloudCall) => c.headers.authorization;

describe("bodyErrorCode", () => {
  it.each([
    { body: { code: "CLOUD_INVALID_CREDENTIALS" }, want: "CLOUD_INVALID_CREDENTIALS" },
    { body: { code: 42 }, want: undefined },
    { body: { message: "x" }, want: undefined },
    { body: [{ code: "X" }], want: undefined },
    { body: "CODE", want: undefined },
    { body: null, want: undefined },
  ])("$body", ({ body, want }) => expect(bodyErrorCode(body)).toBe(want));
});

describe("ApiError", () => {
  it.each([
    { status: 401, body: { code: "CLOUD_INVALID_CREDENTIALS" }, message: "CLOUD_INVALID_CREDENTIALS" },
    { status: 426, body: null, message: "HTTP 426" },
    { status: 500, body: { code: 7 }, message: "HTTP 500" },
  ])("$status $body -> $message", ({ status, body, message }) => {
    const e = new ApiError(status, body);
    expect(e).toBeInstanceOf(Error);
    expect(e).toMatchObject({ name: "ApiError", status, body, message });
  });
});

describe("cloudOrigin", () => {
  it.each([
    { base: "https://api.vexlo.com.br", want: "https://api.vexlo.com.br" },
    { base: "https://api.vexlo.com.br:8443/v1", want: "https://api.vexlo.com.br:8443" },
    { base: "not an address", want: "not an address" },
  ])("$base", ({ base, want }) => expect(cloudOrigin(base)).toBe(want));
});

describe("normaliseRoute", () => {
  it.each([
    { path: "/me/catalog", want: "/me/catalog" },
    { path: "/me/releases/3f2b8c1e-0A9d-4e5f-8a7b-112233445566/download?target=any&kind=bundle", want: "/me/releases/:id/download" },
    { path: "/me/releases/1234/download?target=any", want: "/me/releases/:id/download" },
    { path: "/me/releases/12a4/download", want: "/me/releases/12a4/download" },
    { path: "", want: "/" },
    { path: "?x=1", want: "/" },
    { path: "/", want: "/" },
  ])("$path", ({ path, want }) => expect(normaliseRoute(path)).toBe(want));
});

describe("releaseDownloadPath", () => {
  it.each([
    { id: "r1", query: {}, want: "/me/releases/r1/download?target=any&kind=bundle" },
    {
      id: "r1",
      query: { target: "linux-x64", kind: "bundle", customerCompanyBranchId: "b 1" },
      want: "/me/releases/r1/download?target=linux-x64&kind=bundle&customerCompanyBranchId=b+1",
    },
    { id: "r1", query: { kind: "apk", customerCompanyBranchId: null }, want: "/me/releases/r1/download?target=any&kind=apk" },
    // a release id from the cloud never leaves its path piece
    { id: "../../admin?x=1#y", query: {}, want: "/me/releases/..%2F..%2Fadmin%3Fx%3D1%23y/download?target=any&kind=bundle" },
  ])("$id $query", ({ id, query, want }) => expect(releaseDownloadPath(id, query)).toBe(want));
});

describe("cloudHeaders", () => {
  const always = { "content-type": "application/json", "x-vexlo-app-platform": "vexlo-launcher", "x-vexlo-app-version": "1.5.3" };
  it.each([
    { token: null, anonymous: false, want: always },
    { token: "T", anonymous: true, want: always },
    { token: "T", anonymous: false, want: { ...always, authorization: "Bearer T" } },
  ])("token $token anonymous $anonymous", ({ token, anonymous, want }) => {
    expect(cloudHeaders(token, anonymous)).toEqual(want);
  });
});

describe("cloudRequest", () => {
  it("sends the program's headers, the bearer token and no body on a GET", async () => {
    signIn("A1");
    cloud.on("GET", "/me/catalog", { status: 200, body: [] });
    await expect(cloudRequest("/me/catalog")).resolves.toEqual([]);
    const [call] = cloud.calls;
    expect(call.headers).toMatchObject({
      "content-type": "application/json",
      "x-vexlo-app-platform": "vexlo-launcher",
      "x-vexlo-app-version": "1.5.3",
      authorization: "Bearer A1",
    });
    expect(call.text).toBe("");
  });

  it("sends no authorization without a token, nor on anonymous calls", async () => {
    cloud.on("GET", "/auth/me", { status: 200, body: {} });
    cloud.on("POST", "/auth/otp/request", { status: 200, body: { userAuthenticationId: "u" } });
    await cloudRequest("/auth/me");
    signIn("A1");
    await cloudRequest("/auth/otp/request", { method: "POST", body: { type: "email", destination: "x" }, anonymous: true });
    expect(cloud.calls.map(bearer)).toEqual([undefined, undefined]);
    expect(cloud.calls[1].body).toEqual({ type: "email", destination: "x" });
  });

  it.each([
    { reply: { status: 204 }, want: null },
    { reply: { status: 200, text: "" }, want: null },
    { reply: { status: 201, body: { ok: 1 } }, want: { ok: 1 } },
  ])("answers $reply.status with $want", async ({ reply, want }) => {
    cloud.on("GET", "/x", reply);
    await expect(cloudRequest("/x")).resolves.toEqual(want);
  });

  it.each([
    { reply: { status: 404, body: { code: "NOPE" } }, message: "NOPE", mustUpdate: false },
    { reply: { status: 409 }, message: "HTTP 409", mustUpdate: false },
    { reply: { status: 426, body: { code: "LAUNCHER_TOO_OLD" } }, message: "LAUNCHER_TOO_OLD", mustUpdate: true },
    { reply: { status: 426 }, message: "HTTP 426", mustUpdate: true },
    { reply: { status: 503, body: { code: "DOWN" } }, message: "DOWN", mustUpdate: false },
  ])("fails $reply.status with $message", async ({ reply, message, mustUpdate }) => {
    cloud.on("GET", "/x", reply);
    const error = await cloudRequest("/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: reply.status, message });
    expect(useLauncherUpdateGateStore.getState().mustUpdate).toBe(mustUpdate);
  });

  it("fails naming the cloud on a body that is not JSON; the whole address goes to the log", async () => {
    cloud.on("GET", "/x", { status: 200, text: "<html>" });
    const error = await cloudRequest("/x?y=1").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CloudShapeError);
    expect(error).toMatchObject({ message: `O cloud em ${cloud.url} respondeu em formato inesperado.` });
    expect(bridge.callsOf("log_line").map((a) => a.line)).toEqual([`cloud GET ${cloud.url}/x?y=1 respondeu em formato inesperado`]);
  });

  // The shop reads where the cloud is, never a request's path or query; the
  // whole address and the web view's own text go to the log.
  it("fails with one Portuguese text naming the cloud when no answer comes", async () => {
    cloud.on("GET", "/me/releases/0b7c5a52-9d0e-4c1b-8f3a-2a1d6e4f9b10/download", { drop: true });
    const path = "/me/releases/0b7c5a52-9d0e-4c1b-8f3a-2a1d6e4f9b10/download?target=any&kind=bundle";
    const error = await cloudRequest(path).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CloudUnreachableError);
    expect(error).not.toBeInstanceOf(ApiError);
    expect(error).toMatchObject({
      message: `Não foi possível falar com o cloud em ${cloud.url}. Confira a internet e tente de novo.`,
    });
    const lines = bridge.callsOf("log_line").map((a) => a.line as string);
    expect(lines).toHaveLength(1);
    expect(lines[0].startsWith(`cloud GET ${cloud.url}${path} sem resposta: `)).toBe(true);
  });

  it("an anonymous 401 is final: no refresh", async () => {
    signIn();
    cloud.on("POST", "/auth/otp/verify", { status: 401, body: { code: "CLOUD_INVALID_CREDENTIALS" } });
    const error = await cloudRequest("/auth/otp/verify", { method: "POST", body: {}, anonymous: true }).catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 401, message: "CLOUD_INVALID_CREDENTIALS" });
    expect(cloud.callsTo("POST", "/auth/refresh")).toHaveLength(0);
    expect(useAuthStore.getState().user).not.toBeNull();
  });
});

describe("calls that get no usable answer", () => {
  // The call that stops half-way has time enough for its head even on a busy
  // machine: the limit it meets is the whole answer's.
  it.each([
    { name: "no answer at all", reply: { hold: "head" } as const, timeouts: { answerMs: 60, wholeMs: 120 }, limit: 60 },
    {
      name: "an answer that stops half-way",
      reply: { hold: "body", status: 200, text: "[{" } as const,
      timeouts: { answerMs: 2_000, wholeMs: 2_060 },
      limit: 2_060,
    },
  ])("$name fails within the call's time, naming the cloud", async ({ reply, timeouts, limit }) => {
    cloud.on("GET", "/me/catalog", reply);
    const error = await cloudRequest("/me/catalog?x=1", { timeouts }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CloudTimeoutError);
    expect(error).toMatchObject({ message: `O cloud em ${cloud.url} não respondeu a tempo. Tente de novo.` });
    expect(bridge.callsOf("log_line").map((a) => a.line)).toEqual([
      `cloud GET ${cloud.url}/me/catalog?x=1 sem resposta em ${limit} ms`,
    ]);
  });

  it("the caller's cancel gives up a call the cloud does not answer, with the cancel's own error", async () => {
    cloud.on("GET", "/me/releases/r1/download", { hold: "head" });
    const cancel = new AbortController();
    const call = cloudRequest("/me/releases/r1/download").catch((e: unknown) => e);
    await waitForCall("GET", "/me/releases/r1/download");
    cancel.abort(new Error("cancelado pelo usuário"));
    const early = cloudRequest("/me/releases/r1/download", { signal: cancel.signal }).catch((e: unknown) => e);
    expect(await early).toMatchObject({ message: "cancelado pelo usuário", kind: "cancelled" });
    // The first call had no signal: it is still waiting; this one is aborted mid-way.
    const second = new AbortController();
    const mid = cloudRequest("/me/releases/r1/download", { signal: second.signal }).catch((e: unknown) => e);
    await waitForCall("GET", "/me/releases/r1/download", 2);
    second.abort(new Error("cancelado pelo usuário"));
    expect(await mid).toMatchObject({ message: "cancelado pelo usuário", kind: "cancelled" });
    useAuthStore.getState().dropTokens(); // releases the first
    expect(await call).toBeInstanceOf(CloudSessionChangedError);
  });

  // The page's own cancels are known by their kind, whatever their words.
  it("a call given up by its caller or by the end of its session is a cancellation", async () => {
    cloud.on("GET", "/me/releases/r1/download", { hold: "head" });
    signIn();
    const cancel = new AbortController();
    const mid = cloudRequest("/me/releases/r1/download", { signal: cancel.signal }).catch((e: unknown) => e);
    await waitForCall("GET", "/me/releases/r1/download");
    cancel.abort(new Error("pedido desfeito"));
    const aborted = await mid;
    expect(aborted).toMatchObject({ message: "pedido desfeito" });
    expect(isCancellation(aborted)).toBe(true);
    const ended = cloudRequest("/me/releases/r1/download").catch((e: unknown) => e);
    await waitForCall("GET", "/me/releases/r1/download", 2);
    useAuthStore.getState().dropTokens();
    const dropped = await ended;
    expect(dropped).toMatchObject({ message: "pedido ao cloud cancelado: a sessão mudou" });
    expect(isCancellation(dropped)).toBe(true);
  });

  it("an answer of the wrong shape fails naming the cloud; the log names the address", async () => {
    cloud.on("GET", "/me/catalog", { status: 200, body: { branches: [] } });
    const error = await cloudRequest("/me/catalog", { shape: Array.isArray }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CloudShapeError);
    expect(error).toMatchObject({ message: `O cloud em ${cloud.url} respondeu em formato inesperado.` });
    expect(bridge.callsOf("log_line").map((a) => a.line)).toEqual([
      `cloud GET ${cloud.url}/me/catalog respondeu em formato inesperado`,
    ]);
  });

  it("without network the call fails at once with the same text and sends nothing", async () => {
    const online = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    try {
      const error = await cloudRequest("/me/catalog").catch((e: unknown) => e);
      expect(error).toBeInstanceOf(CloudUnreachableError);
      expect(error).toMatchObject({
        message: `Não foi possível falar com o cloud em ${cloud.url}. Confira a internet e tente de novo.`,
      });
      expect(cloud.calls).toHaveLength(0);
    } finally {
      online.mockRestore();
    }
  });
});

// Waits until the fake cloud has taken count calls to the route.
async function waitForCall(method: string, route: string, count = 1) {
  for (let i = 0; i < 200 && cloud.callsTo(method, route).length < count; i++) await new Promise((r) => setTimeout(r, 10));
  expect(cloud.callsTo(method, route)).toHaveLength(count);
}

describe("a session that ends while its calls are under way", () => {
  it("a call under way at sign-out is dropped, and none is sent for the old session afterwards", async () => {
    signIn("A1", "R1");
    cloud.on("GET", "/me/catalog", { hold: "head" });
    const call = cloudRequest("/me/catalog").catch((e: unknown) => e);
    await waitForCall("GET", "/me/catalog");
    useAuthStore.getState().clearAuth();
    expect(await call).toBeInstanceOf(CloudSessionChangedError);
    expect(cloud.calls).toHaveLength(1);
  });

  it("a renewal that ends after Sair stores nothing, and signs nobody out of the next session", async () => {
    signIn("A1", "R1");
    cloud.on("GET", "/me/catalog", { status: 401 });
    let answerRefresh!: (reply: { status: number; body?: unknown }) => void;
    cloud.on("POST", "/auth/refresh", () => new Promise((resolve) => (answerRefresh = resolve)));
    const call = cloudRequest("/me/catalog").catch((e: unknown) => e);
    await waitForCall("POST", "/auth/refresh");
    useAuthStore.getState().clearAuth(); // "Sair" while the renewal runs
    signIn("B1", "RB1"); // and another account signs in
    answerRefresh({ status: 200, body: { accessToken: "A2", refreshToken: "R2" } });
    expect(await call).toBeInstanceOf(CloudSessionChangedError);
    await sessionWritesSettled();
    expect(bridge.callsOf("session_save")).toEqual([]);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: "B1", refreshToken: "RB1" });
    expect(cloud.callsTo("GET", "/me/catalog")).toHaveLength(1); // not repeated with anyone's token
  });

  it("a refused renewal of an ended session does not sign the next one out", async () => {
    signIn("A1", "R1");
    cloud.on("GET", "/me/catalog", { status: 401 });
    let answerRefresh!: (reply: { status: number }) => void;
    cloud.on("POST", "/auth/refresh", () => new Promise((resolve) => (answerRefresh = resolve)));
    const call = cloudRequest("/me/catalog").catch((e: unknown) => e);
    await waitForCall("POST", "/auth/refresh");
    useAuthStore.getState().dropTokens();
    signIn("B1", "RB1");
    answerRefresh({ status: 401 });
    expect(await call).toBeInstanceOf(CloudSessionChangedError);
    await sessionWritesSettled();
    expect(bridge.callsOf("session_clear")).toEqual([]);
    expect(useAuthStore.getState().user).not.toBeNull();
  });
});

describe("session renewal", () => {
  // Answers 401 to the old token and 200 to the new one.
  function catalogForToken(good: string) {
    cloud.on("GET", "/me/catalog", (c) => (bearer(c) === `Bearer ${good}` ? { status: 200, body: ["ok"] } : { status: 401 }));
  }

  it("two calls answered 401 together share one refresh and both repeat with the new token", async () => {
    signIn("A1", "R1");
    catalogForToken("A2");
    cloud.on("POST", "/auth/refresh", async () => {
      await new Promise((r) => setTimeout(r, 20)); // both 401s arrive while it runs
      return { status: 200, body: { accessToken: "A2", refreshToken: "R2" } };
    });
    const both = await Promise.all([cloudRequest("/me/catalog"), cloudRequest("/me/catalog")]);
    expect(both).toEqual([["ok"], ["ok"]]);
    const refreshes = cloud.callsTo("POST", "/auth/refresh");
    expect(refreshes).toHaveLength(1);
    expect(refreshes[0].body).toEqual({ refreshToken: "R1" });
    expect(refreshes[0].headers["x-vexlo-app-platform"]).toBeUndefined();
    expect(refreshes[0].headers.authorization).toBeUndefined();
    expect(cloud.callsTo("GET", "/me/catalog").map(bearer)).toEqual(["Bearer A1", "Bearer A1", "Bearer A2", "Bearer A2"]);
    await sessionWritesSettled();
    expect(bridge.callsOf("session_save")).toEqual([{ session: { accessToken: "A2", refreshToken: "R2" } }]);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: "A2", refreshToken: "R2" });
  });

  it("a second 401 after a good refresh fails the call and signs nobody out", async () => {
    signIn("A1", "R1");
    cloud.on("GET", "/me/catalog", { status: 401, body: { code: "FORBIDDEN_BRANCH" } });
    cloud.on("POST", "/auth/refresh", { status: 200, body: { accessToken: "A2", refreshToken: "R2" } });
    const error = await cloudRequest("/me/catalog").catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 401, message: "FORBIDDEN_BRANCH" });
    expect(cloud.callsTo("POST", "/auth/refresh")).toHaveLength(1);
    expect(useAuthStore.getState().user).not.toBeNull();
  });

  it("without a refresh token nothing is sent and the user is signed out; the next sign-in refreshes again", async () => {
    useAuthStore.setState({ accessToken: "A1", refreshToken: null, user: { email: "x" } });
    cloud.on("GET", "/me/catalog", { status: 401 });
    const error = await cloudRequest("/me/catalog").catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 401, message: "sessão expirada", body: null });
    expect(cloud.callsTo("POST", "/auth/refresh")).toHaveLength(0);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
    signIn("A3", "R3");
    cloud.on("POST", "/auth/refresh", { status: 200, body: { accessToken: "A4", refreshToken: "R4" } });
    catalogForToken("A4");
    await expect(cloudRequest("/me/catalog")).resolves.toEqual(["ok"]);
  });

  // Only the cloud's refusal of the refresh token ends the stored session;
  // when the refresh gets no usable answer the stored pair stays for the next start.
  it.each([
    { refresh: { status: 401 } as const, sessionCleared: true },
    { refresh: { status: 400 } as const, sessionCleared: true },
    { refresh: { status: 403 } as const, sessionCleared: true },
    { refresh: { status: 500 } as const, sessionCleared: false },
    { refresh: { status: 503 } as const, sessionCleared: false },
    { refresh: { status: 426 } as const, sessionCleared: false },
    { refresh: { status: 200, text: "<html>" } as const, sessionCleared: false },
    { refresh: { drop: true } as const, sessionCleared: false },
  ])("refresh answered $refresh: stored session cleared $sessionCleared", async ({ refresh, sessionCleared }) => {
    signIn("A1", "R1");
    cloud.on("GET", "/me/catalog", { status: 401 });
    cloud.on("POST", "/auth/refresh", refresh);
    const error = await cloudRequest("/me/catalog").catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 401, message: "sessão expirada", sessionKept: !sessionCleared });
    expect(useAuthStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
    await sessionWritesSettled();
    expect(bridge.callsOf("session_clear")).toHaveLength(sessionCleared ? 1 : 0);
    expect(useLauncherUpdateGateStore.getState().mustUpdate).toBe(false);
  });

  it("refreshSession answers false without a refresh token and never throws", async () => {
    await expect(refreshSession()).resolves.toBe(false);
  });
});

// Reports go by the envelope protocol to the project the DSN names.
interface SentEvent {
  level?: string;
  message?: string;
  tags?: Record<string, string>;
  exception?: { values?: { value?: string; mechanism?: { handled?: boolean } }[] };
}

function reportedEvents(): SentEvent[] {
  const events: SentEvent[] = [];
  for (const call of cloud.callsTo("POST", "/api/9/envelope/")) {
    const lines = call.text.split("\n");
    for (let i = 1; i + 1 < lines.length; i++) {
      if (lines[i].includes('"type":"event"')) events.push(JSON.parse(lines[i + 1]) as SentEvent);
    }
  }
  return events;
}

describe("failure reports", () => {
  // The library loads after the first paint; what went wrong before is kept.
  it("keeps what goes wrong before its library loads and sends it once started", async () => {
    expect(initErrorReporting(true, { baseUrl: cloud.url, environment: "production" })).toBe(true);
    cloud.on("GET", "/me/catalog", { status: 502 });
    await cloudRequest("/me/catalog").catch(() => undefined);
    const early = new Error("quebrou antes da pintura");
    window.dispatchEvent(new ErrorEvent("error", { error: early, message: early.message }));
    expect(cloud.callsTo("POST", "/api/9/envelope/")).toEqual([]);

    await startErrorReporting();
    await Sentry.flush(2000);
    const events = reportedEvents();
    // Each goes in a request of its own, so they may arrive in either order.
    expect(events.map((e) => e.message ?? e.exception?.values?.[0]?.value).sort()).toEqual([
      "502 GET /me/catalog",
      "quebrou antes da pintura",
    ]);
    expect(events.find((e) => e.exception)?.exception?.values?.[0]?.mechanism?.handled).toBe(false);
  });

  it.each([
    {
      reply: { status: 403, body: { code: "DENIED" } } as const,
      path: "/me/catalog",
      want: { level: "warning", message: "403 GET /me/catalog", tags: { "vexlo.status": "403", "vexlo.code": "DENIED" } },
    },
    {
      reply: { status: 502 } as const,
      path: "/me/machines/heartbeat",
      want: { level: "error", message: "502 POST /me/machines/heartbeat", tags: { "vexlo.status": "502" } },
    },
    {
      reply: { drop: true } as const,
      path: "/me/releases/3f2b8c1e-0a9d-4e5f-8a7b-112233445566/download?target=any&kind=bundle",
      want: {
        level: "error",
        message: "Falha de rede GET /me/releases/:id/download",
        tags: { "vexlo.status": "network", "vexlo.route": "/me/releases/:id/download" },
      },
    },
    {
      reply: { drop: true } as const,
      path: "/me/catalog",
      want: { level: "error", message: "Falha de rede GET /me/catalog", tags: { "vexlo.status": "network" } },
    },
    { reply: { status: 404 } as const, path: "/me/catalog", want: null },
    { reply: { status: 426 } as const, path: "/me/catalog", want: null },
    { reply: { status: 400, body: { code: "BAD" } } as const, path: "/me/catalog", want: null },
  ])("$reply on $path", async ({ reply, path, want }) => {
    const route = path.split("?", 1)[0];
    const method = route.endsWith("heartbeat") ? "POST" : "GET";
    cloud.on(method, route, reply);
    await cloudRequest(path, { method: method.toLowerCase(), body: method === "POST" ? {} : undefined }).catch(() => undefined);
    await Sentry.flush(2000);
    const events = reportedEvents();
    if (want === null) {
      expect(events).toEqual([]);
      return;
    }
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({
      level: want.level,
      message: want.message,
      tags: { "vexlo.kind": "api", "vexlo.method": method, ...want.tags },
    });
    if (!("vexlo.code" in want.tags)) expect(events[0].tags).not.toHaveProperty("vexlo.code");
  });

  it("a refused session renewal is not reported", async () => {
    signIn();
    cloud.on("GET", "/me/catalog", { status: 401 });
    cloud.on("POST", "/auth/refresh", { status: 500 });
    await cloudRequest("/me/catalog").catch(() => undefined);
    await Sentry.flush(2000);
    expect(reportedEvents()).toEqual([]);
  });
});
