// Stand-ins for the main screen's platform rules until they are merged.
import { docsBaseUrl } from "../../lib/settings";
import type { CardItem } from "./cardItem";

const labels: Record<string, string> = { "vexlo-edge": "Servidor da loja", "vexlo-frontman": "Plataforma", "vexlo-connect": "Connect" };
const web = ["vexlo-frontman", "vexlo-self", "vexlo-menu", "vexlo-dashboard"];

export function appKind(item: CardItem): string {
  if (item.delivery === "download") return "android";
  if (item.isRuntime) return "runtime";
  return web.includes(item.platform) ? "frontend" : "backend";
}
export function appLabel(item: CardItem): string {
  return item.displayName ?? labels[item.platform] ?? item.platform;
}
export function docsLink(platform: string): string {
  return `${docsBaseUrl}/instalacao/${platform}`;
}
export function OnlineDot({ online }: { online: boolean }) {
  return <span className={online ? "size-2 rounded-full bg-ok" : "size-2 rounded-full bg-cream-faint/60"} />;
}
