// Browser error reporting: the same service and project as the backend's
// crash reports. Off unless the build names a known environment and the
// cloud address gives a DSN. Every event is scrubbed of secrets before it is
// sent, by the same rules as the backend's reports.
//
// The reporting library is a large part of the page's script, so it is not
// part of the first screen: `initErrorReporting` decides at once whether
// reporting is on and from then on keeps every report (and every uncaught
// error or unhandled rejection) in a queue; `startErrorReporting`, called once
// the first screen has painted, loads the library (with the scrubber, which
// only a report being sent needs), starts it and sends the queue in order.
// Reports made later go straight to the library.
import type * as ClientModule from "./errorReportingClient";
import {
  APP_PLATFORM,
  APP_VERSION,
  ERROR_REPORTING_ENVIRONMENT,
  ERROR_REPORTING_KEY,
  ERROR_REPORTING_PROJECT,
  cloudBaseUrl,
} from "./settings";

type Sentry = typeof ClientModule;

const REPORTING_ENVIRONMENTS = ["production", "staging"];

// The DSN is the cloud's address with the public key as its user and the
// project after its path; none when the address does not parse.
export function buildDsn(
  baseUrl: string,
  key: string = ERROR_REPORTING_KEY,
  project: number = ERROR_REPORTING_PROJECT,
): string | null {
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    return null;
  }
  url.username = key;
  url.password = "";
  url.pathname = `${url.pathname.replace(/\/+$/, "")}/${project}`;
  url.search = "";
  url.hash = "";
  return url.toString();
}

export interface ReportContext {
  level?: "warning" | "error";
  tags?: Record<string, string>;
  contexts?: Record<string, Record<string, unknown>>;
}

type Report = (sentry: Sentry) => void;

interface Reporting {
  dsn: string;
  environment: string;
  client: Sentry | null;
  loading: Promise<void> | null;
  queue: Report[];
  stopEarlyCapture: () => void;
}

let reporting: Reporting | null = null;

export function isErrorReportingOn(): boolean {
  return reporting !== null;
}

export interface ErrorReportingOptions {
  baseUrl?: string;
  environment?: string;
}

function send(report: Report) {
  if (!reporting) return;
  if (reporting.client) report(reporting.client);
  else reporting.queue.push(report);
}

// What the library's own handlers report, kept until it runs.
function captureEarlyErrors(): () => void {
  if (typeof window === "undefined") return () => undefined;
  const onError = (event: ErrorEvent) => {
    const error: unknown = event.error ?? event.message;
    send((sentry) => sentry.captureException(error, { mechanism: { type: "onerror", handled: false } }));
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    send((sentry) => sentry.captureException(reason, { mechanism: { type: "onunhandledrejection", handled: false } }));
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}

// Decides once whether reporting is on; answers whether it is.
export function initErrorReporting(enabled = true, options: ErrorReportingOptions = {}): boolean {
  const dsn = buildDsn(options.baseUrl ?? cloudBaseUrl);
  if (reporting) return true;
  const environment = options.environment ?? ERROR_REPORTING_ENVIRONMENT;
  if (!enabled || !dsn || !REPORTING_ENVIRONMENTS.includes(environment)) return false;
  reporting = { dsn, environment, client: null, loading: null, queue: [], stopEarlyCapture: captureEarlyErrors() };
  return true;
}

// Loads and starts the reporting library (once), then sends what was kept.
// Nothing happens while reporting is off; never rejects.
export function startErrorReporting(): Promise<void> {
  const state = reporting;
  if (!state) return Promise.resolve();
  state.loading ??= import("./errorReportingClient").then(
    (sentry) => {
      sentry.init({
        dsn: state.dsn,
        release: `${APP_PLATFORM}@${APP_VERSION}`,
        environment: state.environment,
        tracesSampleRate: 0,
        beforeSend: sentry.scrubBeforeSend,
      });
      // The library's own handlers take over from here.
      state.stopEarlyCapture();
      state.client = sentry;
      for (const report of state.queue.splice(0)) {
        try {
          report(sentry);
        } catch {
          // one bad report must not hold back the others
        }
      }
    },
    () => {
      // Without its library the page reports nothing; it works as usual.
    },
  );
  return state.loading;
}

// Reports an error (kept until the library runs). Never throws.
export function reportException(error: unknown, context: ReportContext = {}): void {
  try {
    send((sentry) => sentry.captureException(error, context));
  } catch {
    // a report must never break its caller
  }
}

// Reports a message with its level and tags (kept until the library runs). Never throws.
export function reportMessage(message: string, context: ReportContext = {}): void {
  try {
    send((sentry) => sentry.captureMessage(message, context));
  } catch {
    // a report must never break its caller
  }
}
