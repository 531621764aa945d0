// Build settings: fixed when the page is built (Vite env at build time, with
// the shipped values as defaults). Nothing at run time changes them.
import { DEFAULT_CLOUD_BASE_URL } from "./contentPolicy";

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed ? trimmed : fallback;
}

// Origins are joined with paths that begin with "/", so a trailing "/" would
// double it.
function origin(value: string | undefined, fallback: string): string {
  return setting(value, fallback).replace(/\/+$/, "");
}

export const cloudBaseUrl = origin(import.meta.env.VITE_CLOUD_BASE_URL, DEFAULT_CLOUD_BASE_URL);
export const docsBaseUrl = origin(import.meta.env.VITE_DOCS_BASE_URL, "https://docs.vexlo.com.br");
export const websiteBaseUrl = origin(import.meta.env.VITE_WEBSITE_BASE_URL, "https://vexlo.com.br");
export const downloadsSite = setting(import.meta.env.VITE_DOWNLOADS_SITE, "vexlo.com.br/downloads");

export const APP_VERSION = "1.5.3";
export const APP_PLATFORM = "vexlo-launcher";
export const PRODUCT_NAME = "Vexlo Launcher";

// The same public key and project as the backend's crash reports.
export const ERROR_REPORTING_KEY = "7fb04e19ac5d62e83b9a0f4c17de5b26";
export const ERROR_REPORTING_PROJECT = 9;
export const ERROR_REPORTING_ENVIRONMENT = setting(import.meta.env.VITE_ENVIRONMENT, "production");

export const SLOW_POLL_MS = 1_800_000;
export const FAST_POLL_MS = 60_000;

// Pages of the documentation site and the website.
export const usbGuideUrl = `${docsBaseUrl}/instalacao/instalar-pelo-cabo-usb`;

export function usbGuideSectionUrl(anchor: string): string {
  return `${usbGuideUrl}#${anchor}`;
}

export function troubleshootingUrl(anchor: string): string {
  return `${docsBaseUrl}/instalacao/resolver-problemas#${anchor}`;
}

export const legalLinks = {
  terms: `${websiteBaseUrl}/termos-de-uso`,
  privacy: `${websiteBaseUrl}/politica-de-privacidade`,
} as const;
