// The page's only road to the maker's cloud service. Tokens live in the auth
// store and are read at each send; a 401 renews the session once through a
// refresh shared by every caller; a 426 means this launcher is too old.
import * as Sentry from "@sentry/browser";
import { useAuthStore } from "../stores/auth";
import { useUpdateGateStore } from "../stores/updateGate";
import { isErrorReportingOn } from "./errorReporting";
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

export function isApiError(error: unknown): error is ApiError {
  return error instanceof ApiError;
}

export interface CloudRequestOptions {
  method?: string;
  body?: unknown;
  // No bearer token is sent, and a 401 is final.
  anonymous?: boolean;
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
    Sentry.withScope((scope) => {
      scope.setLevel(status === 403 ? "warning" : "error");
      scope.setTag("vexlo.kind", "api");
      scope.setTag("vexlo.method", verb);
      scope.setTag("vexlo.route", route);
      scope.setTag("vexlo.status", status === 0 ? "network" : String(status));
      if (code) scope.setTag("vexlo.code", code);
      Sentry.captureMessage(`${status === 0 ? "Falha de rede" : String(status)} ${verb} ${route}`);
    });
  } catch {
    // a report must never fail the call it describes
  }
}

// What the refresh decided. "refused" is the cloud's definite no (the refresh
// token is bad); "unavailable" means nobody could tell (no answer, a server
// fault, an unreadable answer), and the stored session stays for a later try.
export type RefreshResult = "renewed" | "refused" | "unavailable";

let refreshUnderWay: Promise<RefreshResult> | null = null;

async function runRefresh(): Promise<RefreshResult> {
  const refreshToken = useAuthStore.getState().refreshToken;
  if (!refreshToken) return "refused";
  try {
    const answer = await fetch(cloudUrl("/auth/refresh"), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ refreshToken }),
    });
    if (answer.status >= 200 && answer.status < 300) {
      const tokens = (await answer.json()) as { accessToken?: unknown; refreshToken?: unknown } | null;
      if (!tokens || typeof tokens.accessToken !== "string" || typeof tokens.refreshToken !== "string") {
        return "unavailable";
      }
      useAuthStore.getState().setTokens({ accessToken: tokens.accessToken, refreshToken: tokens.refreshToken });
      return "renewed";
    }
    return answer.status === 400 || answer.status === 401 || answer.status === 403 ? "refused" : "unavailable";
  } catch {
    return "unavailable";
  }
}

// One refresh at a time: callers during a refresh share its answer.
export function refreshSessionResult(): Promise<RefreshResult> {
  if (!refreshUnderWay) {
    refreshUnderWay = runRefresh().finally(() => {
      refreshUnderWay = null;
    });
  }
  return refreshUnderWay;
}

// True when new tokens were stored; never fails.
export async function refreshSession(): Promise<boolean> {
  return (await refreshSessionResult()) === "renewed";
}

async function send(path: string, method: string, options: CloudRequestOptions): Promise<Response> {
  const anonymous = options.anonymous === true;
  try {
    return await fetch(cloudUrl(path), {
      method,
      headers: cloudHeaders(useAuthStore.getState().accessToken, anonymous),
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
    });
  } catch (error) {
    reportApiFailure({ method, path, status: 0 });
    throw error;
  }
}

async function finish<T>(answer: Response, path: string, method: string): Promise<T> {
  const text = await answer.text();
  const body: unknown = text === "" ? null : JSON.parse(text);
  if (answer.status === 426) useUpdateGateStore.getState().requireUpdate();
  if (answer.status < 200 || answer.status > 299) {
    reportApiFailure({ method, path, status: answer.status, code: bodyErrorCode(body) });
    throw new ApiError(answer.status, body);
  }
  return body as T;
}

// Sends one call to the cloud; resolves with the JSON answer (null for an
// empty body), fails with an ApiError for an unsuccessful status, or with the
// transport or parse error.
export async function cloudRequest<T = unknown>(path: string, options: CloudRequestOptions = {}): Promise<T> {
  const method = (options.method ?? "GET").toUpperCase();
  const first = await send(path, method, options);
  if (first.status !== 401 || options.anonymous) return finish<T>(first, path, method);

  const refreshed = await refreshSessionResult();
  if (refreshed === "refused") {
    useAuthStore.getState().clearAuth();
    throw new ApiError(401, null, SESSION_EXPIRED);
  }
  if (refreshed === "unavailable") {
    // Nobody said the session is bad: keep it stored, sign this page out.
    useAuthStore.getState().dropTokens();
    throw new ApiError(401, null, SESSION_EXPIRED, true);
  }
  const second = await send(path, method, options);
  return finish<T>(second, path, method);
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
