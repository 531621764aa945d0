// The page's Content-Security-Policy, fixed when the page is built (Vite
// writes it into index.html). The page runs only its own files; it talks to
// its own origin and to the cloud, which also takes its error reports; it
// shows no frames and no plugins; no <base> element may move its relative
// addresses and no form may post anywhere (its forms are handled by script).
// So a script or markup that got into the page could neither load code from
// elsewhere nor send anything anywhere else, and no remote page can be framed
// in beside the launcher's.
// Imported by vite.config.ts: nothing here may use import.meta.env.

// The cloud the shipped page talks to when the build names none.
export const DEFAULT_CLOUD_BASE_URL = "https://api.vexlo.com.br";

// The origin of an address ("https://host:port"), or null when it does not parse.
function originOf(url: string): string | null {
  try {
    const origin = new URL(url).origin;
    return origin === "null" ? null : origin;
  } catch {
    return null;
  }
}

// cloudBaseUrl: the cloud's address (error reports go to the same origin);
// inlineStyleHashes: "sha256-..." of each <style> element of index.html.
export function contentSecurityPolicy(cloudBaseUrl: string, inlineStyleHashes: string[] = []): string {
  const cloud = originOf(cloudBaseUrl.trim() || DEFAULT_CLOUD_BASE_URL);
  const connect = ["'self'", ...(cloud ? [cloud] : [])];
  const style = ["'self'", ...inlineStyleHashes.map((h) => `'${h}'`)];
  return [
    "default-src 'self'",
    `connect-src ${connect.join(" ")}`,
    `style-src ${style.join(" ")}`,
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}
