// The page's only road to the maker's cloud service. Tokens live in the auth
// store and are read at each send; a 401 renews the session once through a
// refresh shared by every caller; a 426 means this launcher is too old. Every
// call has a time limit, can be given up by its caller, belongs to the session
// it started in (a sign-out drops it), and an answer is checked against the
// shape its caller expects where it enters the page.
import { currentSession, useAuthStore } from "../stores/auth";
import { useLauncherUpdateGateStore } from "../stores/launcherUpdateGate";
import { logLine } from "./commands";
import { CANCELLED_KIND, cancellationError, errorKind } from "./ipc";
import { isErrorReportingOn, reportMessage } from "./errorReporting";
import { isTokenPair } from "./cloudShapes";
import { APP_PLATFORM, APP_VERSION, cloudBaseUrl } from "./settings";

export const SESSION_EXPIRED = "sessão expirada";

// The cloud's `code` of an error answer, when the body is an object carrying one.
export function bodyErrorCode(body: unknown): string | undefined {
  if (body !== null && typeof body === "object" && !Array.isArray(body)) {
    const code = (body as Record<string, unknown>).code;
    if (typeof code === "string") return code;
  }
  return undefined;
}

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  // Set when a session could not be renewed only because the cloud did not
  // answer the refresh usably: the stored session was kept.
  readonly sessionKept: boolean;

  constructor(status: number, body: unknown, message?: string, sessionKept = false) {
    super(message ?? bodyErrorCode(body) ?? `HTTP ${status}`);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    this.sessionKept = sessionKept;
  }
}

export interface CloudRequestOptions {
  method?: string;
  body?: unknown;
  // No bearer token is sent, and a 401 is final.
  anonymous?: boolean;
  // The caller's cancel (an install's): the call is given up at once.
  signal?: AbortSignal;
  // In place of the route's own times.
  timeouts?: CloudTimeouts;
  // The answer the caller expects; anything else fails with CloudShapeError.
  shape?: (body: unknown) => boolean;
}

export function cloudUrl(path: string, baseUrl: string = cloudBaseUrl): string {
  return `${baseUrl}${path}`;
}

export function cloudHeaders(accessToken: string | null, anonymous: boolean): Record<string, string> {
  const headers: Record<string, string> = {
    "content-type": "application/json",
    "x-vexlo-app-platform": APP_PLATFORM,
    "x-vexlo-app-version": APP_VERSION,
  };
  if (accessToken && !anonymous) headers.authorization = `Bearer ${accessToken}`;
  return headers;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const DIGITS = /^[0-9]+$/;

// The route of a path as reports name it: ids folded to ":id", query dropped.
export function normaliseRoute(path: string): string {
  const cut = path.split("?", 1)[0];
  const route = cut
    .split("/")
    .map((piece) => (UUID.test(piece) || DIGITS.test(piece) ? ":id" : piece))
    .join("/");
  return route === "" ? "/" : route;
}

export interface ApiFailure {
  method: string;
  path: string;
  status: number;
  code?: string;
}

// Only failures someone should look at: no answer, refusals of access and
// server faults. Never throws.
export function reportApiFailure({ method, path, status, code }: ApiFailure): void {
  try {
    if (!isErrorReportingOn()) return;
    if (!(status === 0 || status === 403 || status >= 500)) return;
    const route = normaliseRoute(path);
    const verb = method.toUpperCase();
    const tags: Record<string, string> = {
      "vexlo.kind": "api",
      "vexlo.method": verb,
      "vexlo.route": route,
      "vexlo.status": status === 0 ? "network" : String(status),
    };
    if (code) tags["vexlo.code"] = code;
    reportMessage(`${status === 0 ? "Falha de rede" : String(status)} ${verb} ${route}`, {
      level: status === 403 ? "warning" : "error",
      tags,
    });
  } catch {
    // a report must never fail the call it describes
  }
}

// Errors of calls that got no usable answer. Their messages are what the
// user reads, and name the cloud by its origin only: a request's path and
// query say nothing to a shop. The whole address and the web view's own text
// (which differs between engines) go to the launcher log instead.

// The cloud as the texts name it: the origin of its base address.
export function cloudOrigin(baseUrl: string = cloudBaseUrl): string {
  try {
    return new URL(baseUrl).origin;
  } catch {
    return baseUrl;
  }
}

// No answer came: no network, a refused connection, a name that does not resolve.
export class CloudUnreachableError extends Error {
  constructor(readonly origin: string = cloudOrigin()) {
    super(`Não foi possível falar com o cloud em ${origin}. Confira a internet e tente de novo.`);
    this.name = "CloudUnreachableError";
  }
}

// The cloud took the call but did not answer it whole within the call's time.
export class CloudTimeoutError extends Error {
  constructor(readonly origin: string = cloudOrigin()) {
    super(`O cloud em ${origin} não respondeu a tempo. Tente de novo.`);
    this.name = "CloudTimeoutError";
  }
}

// A successful answer that is not what the page expects at that path.
export class CloudShapeError extends Error {
  constructor(
    readonly path: string,
    readonly origin: string = cloudOrigin(),
  ) {
    super(`O cloud em ${origin} respondeu em formato inesperado.`);
    this.name = "CloudShapeError";
  }
}

// A call of a session that has ended (signed out, or another account signed
// in): it is not sent, or its answer is dropped. Its kind is a cancellation's,
// so flows end quietly as a cancellation.
export const SESSION_CHANGED = "pedido ao cloud cancelado: a sessão mudou";
export class CloudSessionChangedError extends Error {
  readonly kind = CANCELLED_KIND;
  constructor() {
    super(SESSION_CHANGED);
    this.name = "CloudSessionChangedError";
  }
}

export function isSessionChanged(error: unknown): boolean {
  return error instanceof CloudSessionChangedError;
}

// Time a call may take: until the answer begins (the connection and the
// cloud's work) and until it has been read whole.
export interface CloudTimeouts {
  answerMs: number;
  wholeMs: number;
}

export const DEFAULT_CLOUD_TIMEOUTS: CloudTimeouts = { answerMs: 15_000, wholeMs: 30_000 };

// Per route: sending a code waits on an e-mail or WhatsApp service; the
// catalog of a large account is the longest answer; the heartbeat is
// bookkeeping and gives up early.
const routeTimeouts: Record<string, CloudTimeouts> = {
  "/auth/otp/request": { answerMs: 30_000, wholeMs: 45_000 },
  "/me/catalog": { answerMs: 20_000, wholeMs: 60_000 },
  "/me/machines/heartbeat": { answerMs: 10_000, wholeMs: 20_000 },
};

export function cloudTimeoutsFor(path: string): CloudTimeouts {
  return routeTimeouts[normaliseRoute(path)] ?? DEFAULT_CLOUD_TIMEOUTS;
}

// One abort per session: ending the session aborts every call it still has
// under way, so no answer for one account lands after another signed in.
let sessionCalls = { generation: currentSession(), abort: new AbortController() };
useAuthStore.subscribe((state) => {
  if (state.generation === sessionCalls.generation) return;
  sessionCalls.abort.abort(new CloudSessionChangedError());
  sessionCalls = { generation: state.generation, abort: new AbortController() };
});

function sessionSignal(from: number): AbortSignal {
  if (from !== sessionCalls.generation) return AbortSignal.abort(new CloudSessionChangedError());
  return sessionCalls.abort.signal;
}

function isOffline(): boolean {
  return typeof navigator !== "undefined" && navigator.onLine === false;
}

interface Exchange {
  status: number;
  text: string;
}

interface ExchangeOptions {
  method: string;
  headers: Record<string, string>;
  body?: string;
  from: number;
  signal?: AbortSignal;
  timeouts: CloudTimeouts;
  // Failures without an answer are reported (the refresh is never reported).
  report: boolean;
}

// The caller gave the call up: its reason when that names its kind, else a
// cancellation with the reason's text.
function callerCancelled(signal: AbortSignal): Error {
  const reason: unknown = signal.reason;
  if (reason instanceof Error && errorKind(reason) !== undefined) return reason;
  return cancellationError(reason instanceof Error ? reason.message : "cancelado pelo usuário");
}

// Sends one request and reads its whole answer, within the call's time, and
// gives up at once when the caller cancels or the session ends.
async function exchange(path: string, o: ExchangeOptions): Promise<Exchange> {
  if (o.from !== currentSession()) throw new CloudSessionChangedError();
  if (o.signal?.aborted) throw callerCancelled(o.signal);
  const address = cloudUrl(path);
  const noAnswer = (raw: string): never => {
    void logLine(`cloud ${o.method} ${address} sem resposta: ${raw}`);
    if (o.report) reportApiFailure({ method: o.method, path, status: 0 });
    throw new CloudUnreachableError();
  };
  if (isOffline()) noAnswer("sem rede");

  const abort = new AbortController();
  const session = sessionSignal(o.from);
  let timedOut = 0;
  const giveUp = (ms: number) => () => {
    timedOut = ms;
    abort.abort();
  };
  const onSession = () => abort.abort();
  const onCaller = () => abort.abort();
  session.addEventListener("abort", onSession);
  o.signal?.addEventListener("abort", onCaller);
  const answerTimer = setTimeout(giveUp(o.timeouts.answerMs), o.timeouts.answerMs);
  const wholeTimer = setTimeout(giveUp(o.timeouts.wholeMs), o.timeouts.wholeMs);
  try {
    if (session.aborted) throw new CloudSessionChangedError();
    const answer = await fetch(cloudUrl(path), { method: o.method, headers: o.headers, body: o.body, signal: abort.signal });
    clearTimeout(answerTimer);
    const text = await answer.text();
    return { status: answer.status, text };
  } catch (error) {
    if (session.aborted || o.from !== currentSession()) throw new CloudSessionChangedError();
    if (o.signal?.aborted) throw callerCancelled(o.signal);
    if (timedOut > 0) {
      void logLine(`cloud ${o.method} ${address} sem resposta em ${timedOut} ms`);
      if (o.report) reportApiFailure({ method: o.method, path, status: 0 });
      throw new CloudTimeoutError();
    }
    return noAnswer(error instanceof Error ? error.message : String(error));
  } finally {
    clearTimeout(answerTimer);
    clearTimeout(wholeTimer);
    session.removeEventListener("abort", onSession);
    o.signal?.removeEventListener("abort", onCaller);
  }
}

// What the refresh decided. "refused" is the cloud's definite no (the refresh
// token is bad); "unavailable" means nobody could tell (no answer, a server
// fault, an unreadable answer), and the stored session stays for a later try.
export type RefreshResult = "renewed" | "refused" | "unavailable";

let refreshUnderWay: { from: number; result: Promise<RefreshResult> } | null = null;

async function runRefresh(from: number): Promise<RefreshResult> {
  const refreshToken = useAuthStore.getState().refreshToken;
  if (!refreshToken) return "refused";
  try {
    const answer = await exchange(cloudRoutes.refresh, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ refreshToken }),
      from,
      timeouts: cloudTimeoutsFor(cloudRoutes.refresh),
      report: false,
    });
    if (answer.status >= 200 && answer.status < 300) {
      const tokens = JSON.parse(answer.text) as unknown;
      if (!isTokenPair(tokens)) return "unavailable";
      // A sign-out during the renewal wins: its tokens are not stored.
      const stored = useAuthStore.getState().setTokens({ accessToken: tokens.accessToken, refreshToken: tokens.refreshToken }, from);
      return stored ? "renewed" : "unavailable";
    }
    return answer.status === 400 || answer.status === 401 || answer.status === 403 ? "refused" : "unavailable";
  } catch {
    return "unavailable";
  }
}

// One refresh at a time per session: callers during a refresh share its answer.
export function refreshSessionResult(from: number = currentSession()): Promise<RefreshResult> {
  if (!refreshUnderWay || refreshUnderWay.from !== from) {
    const result = runRefresh(from).finally(() => {
      if (refreshUnderWay?.result === result) refreshUnderWay = null;
    });
    refreshUnderWay = { from, result };
  }
  return refreshUnderWay.result;
}

// True when new tokens were stored; never fails.
export async function refreshSession(): Promise<boolean> {
  return (await refreshSessionResult()) === "renewed";
}

function send(path: string, method: string, options: CloudRequestOptions, from: number): Promise<Exchange> {
  const anonymous = options.anonymous === true;
  return exchange(path, {
    method,
    headers: cloudHeaders(useAuthStore.getState().accessToken, anonymous),
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
    from,
    signal: options.signal,
    timeouts: options.timeouts ?? cloudTimeoutsFor(path),
    report: true,
  });
}

// The text names only the cloud; the log says where the odd answer came from.
function shapeError(path: string, method: string): CloudShapeError {
  void logLine(`cloud ${method} ${cloudUrl(path)} respondeu em formato inesperado`);
  return new CloudShapeError(path);
}

function finish<T>(answer: Exchange, path: string, method: string, options: CloudRequestOptions): T {
  let body: unknown = null;
  if (answer.text !== "") {
    try {
      body = JSON.parse(answer.text);
    } catch {
      throw shapeError(path, method);
    }
  }
  if (answer.status === 426) useLauncherUpdateGateStore.getState().requireUpdate();
  if (answer.status < 200 || answer.status > 299) {
    reportApiFailure({ method, path, status: answer.status, code: bodyErrorCode(body) });
    throw new ApiError(answer.status, body);
  }
  if (options.shape && !options.shape(body)) throw shapeError(path, method);
  return body as T;
}

// Sends one call to the cloud; resolves with the JSON answer (null for an
// empty body), fails with an ApiError for an unsuccessful status, or with one
// of the errors above when no usable answer came.
export async function cloudRequest<T = unknown>(path: string, options: CloudRequestOptions = {}): Promise<T> {
  const method = (options.method ?? "GET").toUpperCase();
  const from = currentSession();
  const first = await send(path, method, options, from);
  if (first.status !== 401 || options.anonymous) return finish<T>(first, path, method, options);

  const refreshed = await refreshSessionResult(from);
  // The session this call belonged to has ended meanwhile: nothing of it may
  // sign the new one out, nor be sent with its token.
  if (from !== currentSession()) throw new CloudSessionChangedError();
  if (refreshed === "refused") {
    useAuthStore.getState().clearAuth();
    throw new ApiError(401, null, SESSION_EXPIRED);
  }
  if (refreshed === "unavailable") {
    // Nobody said the session is bad: keep it stored, sign this page out.
    useAuthStore.getState().dropTokens();
    throw new ApiError(401, null, SESSION_EXPIRED, true);
  }
  const second = await send(path, method, options, from);
  return finish<T>(second, path, method, options);
}

// Routes.

export interface DownloadQuery {
  target?: string;
  kind?: string;
  customerCompanyBranchId?: string | null;
}

// The release id is a value from outside: encoded, so it stays one path piece.
export function releaseDownloadPath(releaseId: string, query: DownloadQuery = {}): string {
  const params = new URLSearchParams();
  params.set("target", query.target ?? "any");
  params.set("kind", query.kind ?? "bundle");
  if (query.customerCompanyBranchId) params.set("customerCompanyBranchId", query.customerCompanyBranchId);
  return `/me/releases/${encodeURIComponent(releaseId)}/download?${params.toString()}`;
}

export const cloudRoutes = {
  otpRequest: "/auth/otp/request",
  otpVerify: "/auth/otp/verify",
  me: "/auth/me",
  refresh: "/auth/refresh",
  catalog: "/me/catalog",
  heartbeat: "/me/machines/heartbeat",
  releaseDownload: releaseDownloadPath,
} as const;
