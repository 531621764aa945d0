// Browser error reporting: the same service and project as the backend's
// crash reports. Off unless the build names a known environment and the
// cloud address gives a DSN. Every event is scrubbed of secrets before it is
// sent, by the same rules as the backend's reports.
import * as Sentry from "@sentry/browser";
import { scrubEvent } from "./scrubSecrets";
import {
  APP_PLATFORM,
  APP_VERSION,
  ERROR_REPORTING_ENVIRONMENT,
  ERROR_REPORTING_KEY,
  ERROR_REPORTING_PROJECT,
  cloudBaseUrl,
} from "./settings";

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

let started = false;

// The before-send hook: the event with every text scrubbed.
export function scrubBeforeSend<T>(event: T): T {
  return scrubEvent(event);
}

export function isErrorReportingOn(): boolean {
  return started;
}

export interface ErrorReportingOptions {
  baseUrl?: string;
  environment?: string;
}

// Starts reporting once; answers whether reporting is on.
export function initErrorReporting(enabled = true, options: ErrorReportingOptions = {}): boolean {
  const dsn = buildDsn(options.baseUrl ?? cloudBaseUrl);
  if (started) return true;
  const environment = options.environment ?? ERROR_REPORTING_ENVIRONMENT;
  if (!enabled || !dsn || !REPORTING_ENVIRONMENTS.includes(environment)) return false;
  Sentry.init({
    dsn,
    release: `${APP_PLATFORM}@${APP_VERSION}`,
    environment,
    tracesSampleRate: 0,
    beforeSend: scrubBeforeSend,
  });
  started = true;
  return true;
}
