// The name an APK is saved under: only letters, digits, ".", "_" and "-",
// which is all the backend's download accepts.

export function safeNamePart(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]/g, "-");
}

export function urlExtension(url: string): string {
  const cut = url.search(/[?#]/);
  const base = cut < 0 ? url : url.slice(0, cut);
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(base);
  return m ? m[1].toLowerCase() : "apk";
}

export function apkFileName(platform: string, version: string, url: string): string {
  return `${safeNamePart(platform)}-${safeNamePart(version)}.${urlExtension(url)}`;
}
