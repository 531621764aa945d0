// What the launcher knows of each platform id without asking the cloud: the
// name shown when the cloud gives none, and where its documentation lives.
import { docsBaseUrl } from "../lib/settings";
import type { InterruptedInstall, RunningProcess } from "../lib/commands";

export const platformLabels: Readonly<Record<string, string>> = {
  "vexlo-edge": "Servidor da loja",
  "vexlo-frontman": "Plataforma",
  "vexlo-connect": "Connect",
  "vexlo-menu": "Loja online",
  "vexlo-self": "Autoatendimento",
  "vexlo-dashboard": "Painel do cliente",
  "vexlo-node": "Node.js",
  "vexlo-postgres": "PostgreSQL",
  "vexlo-kitchen": "App da cozinha",
  "vexlo-orders": "App do garçom",
  "vexlo-organize": "App de estoque",
  "vexlo-driver": "App do entregador",
};

export const platformDocPaths: Readonly<Record<string, string>> = {
  "vexlo-edge": "/servidor",
  "vexlo-frontman": "/plataforma",
  "vexlo-connect": "/connect",
  "vexlo-menu": "/loja-online",
  "vexlo-self": "/autoatendimento",
  "vexlo-dashboard": "/conta",
  "vexlo-node": "/instalacao/dependencias-node-e-postgres",
  "vexlo-postgres": "/instalacao/dependencias-node-e-postgres",
  "vexlo-kitchen": "/app-cozinha/app-de-cozinha",
  "vexlo-orders": "/app-garcom/app-do-garcom",
  "vexlo-organize": "/app-estoque/app-de-estoque",
  "vexlo-driver": "/app-entregador/app-do-entregador",
};

export const webPlatforms: readonly string[] = ["vexlo-frontman", "vexlo-self", "vexlo-menu", "vexlo-dashboard"];

// The connector's device drivers, published in the catalog as
// "vexlo-connect-driver-" and the driver's name. They are installed only when
// the connector asks for one, never from a card.
export const DRIVER_PLATFORM_PREFIX = "vexlo-connect-driver-";

export function isDriverPackage(platform: string): boolean {
  return platform.startsWith(DRIVER_PLATFORM_PREFIX);
}

export type AppKind = "backend" | "frontend" | "runtime" | "android";

// A platform the catalog publishes for a branch, as the cloud sends it, with
// what this machine has of it once the local state is known.
export interface CatalogItem {
  platform: string;
  displayName?: string | null;
  delivery: string;
  latestVersion: string | null;
  releaseId: string | null;
  notes: string | null;
  installedVersion?: string;
  updateAvailable?: boolean;
  running?: RunningProcess | null;
  isRuntime?: boolean;
  interruptedInstall?: InterruptedInstall;
}

export interface CatalogBranch {
  customerCompanyBranchId: string;
  name: string;
}

export interface CatalogGroup {
  branch: CatalogBranch;
  items: CatalogItem[];
}

function own(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

export function appKind(item: Pick<CatalogItem, "platform" | "delivery" | "isRuntime">): AppKind {
  if (item.delivery === "download") return "android";
  if (item.isRuntime === true) return "runtime";
  if (webPlatforms.includes(item.platform)) return "frontend";
  return "backend";
}

export function appLabel(item: Pick<CatalogItem, "platform" | "displayName">): string {
  if (item.displayName !== null && item.displayName !== undefined) return item.displayName;
  return own(platformLabels, item.platform) ?? item.platform;
}

export function docsLink(platform: string): string {
  return `${docsBaseUrl}${own(platformDocPaths, platform) ?? "/instalacao"}`;
}
