// Error reports leave the machine; the texts they carry (messages, breadcrumbs,
// request addresses) may hold a token, a password or a one-time code the page
// was handling. The same rules as the launcher's crash reports remove them:
// one pass, left to right, each step looking ahead only over the token in
// hand, so any length is scrubbed in time proportional to it.

export const FILTERED = "[Filtered]";
// The most of one text a report carries; the rest is cut off and marked.
export const MAX_REPORT_TEXT = 16 * 1024;
const CUT_MARK = "… [cortado]";

const isAlpha = (c: string) => (c >= "a" && c <= "z") || (c >= "A" && c <= "Z");
const isDigit = (c: string) => c >= "0" && c <= "9";
const isAlnum = (c: string) => isAlpha(c) || isDigit(c);
const isHex = (c: string) => isDigit(c) || (c >= "a" && c <= "f") || (c >= "A" && c <= "F");
const isSpace = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\f" || c === "\v";
const isBlank = (c: string) => c === " " || c === "\t";
const isKeyChar = (c: string) => isAlnum(c) || c === "_" || c === "." || c === "-";
const isJwtChar = (c: string) => isAlnum(c) || c === "_" || c === "-";
const isCredentialChar = (c: string) => isAlnum(c) || "._~+/=-".includes(c);
const endsPlainValue = (c: string) => isSpace(c) || "&,;}\"'".includes(c);
const endsUrl = (c: string) => isSpace(c) || "\"'<>`".includes(c);

const SECRET_WORDS = [
  "token",
  "password",
  "passwd",
  "pwd",
  "senha",
  "chave",
  "secret",
  "credential",
  "authorization",
  "signature",
  "cookie",
  "session",
  "apikey",
  "api_key",
  "api-key",
];
const CODE_NAMES = new Set(["code", "otp", "pin", "totp", "passcode", "mfa"]);
const CODE_HINTS = ["otp", "pin", "verif", "auth", "sms", "mfa", "2fa", "login", "one", "access", "security", "confirm"];
const AUTH_SCHEMES = new Set(["bearer", "basic", "token"]);
const PROSE_PASSWORDS = new Set(["senha", "password", "passwd", "pwd"]);
const CONNECTORS = new Set(["é", "eh", "era", "foi", "is", "was", ":", "="]);
const PROSE_WORDS = new Set([
  "a",
  "o",
  "e",
  "ou",
  "de",
  "do",
  "da",
  "dos",
  "das",
  "no",
  "na",
  "para",
  "por",
  "com",
  "sem",
  "não",
  "nao",
  "nova",
  "antiga",
  "atual",
  "padrão",
  "padrao",
  "inválida",
  "invalida",
  "inválido",
  "incorreta",
  "incorreto",
  "errada",
  "expirada",
  "vazia",
  "ausente",
  "obrigatória",
  "obrigatoria",
  "recusada",
  "alterada",
  "redefinida",
  "salva",
  "gravada",
  "arquivo",
  "deve",
  "precisa",
  "autenticação",
  "of",
  "for",
  "the",
  "and",
  "or",
  "to",
  "in",
  "on",
  "with",
  "without",
  "not",
  "invalid",
  "incorrect",
  "wrong",
  "expired",
  "empty",
  "missing",
  "required",
  "authentication",
  "file",
  "must",
  "reset",
  "changed",
  "mismatch",
  "hash",
  "policy",
  "too",
  "[filtered]",
]);

// Key names whose value is a secret (lower case).
function namesSecret(name: string): boolean {
  if (SECRET_WORDS.some((w) => name.includes(w))) return true;
  if (name.endsWith("key") || name === "sig" || CODE_NAMES.has(name)) return true;
  if (name.endsWith("code") || name.endsWith("pin") || name.endsWith("otp")) {
    const head = name.slice(0, -3);
    return CODE_HINTS.some((h) => head.includes(h));
  }
  return false;
}

class Scrubber {
  private out: string[] = [];
  private i = 0;
  private urlEnd = 0;
  private urlLastAt = -1;

  constructor(private readonly t: string) {}

  run(): string {
    const t = this.t;
    while (this.i < t.length) {
      const c = t[this.i];
      if (c === "-" && t.startsWith("-----BEGIN ", this.i)) this.pemBlock();
      else if (c === ":" && t.startsWith("://", this.i) && this.i > 0 && isAlnum(t[this.i - 1])) this.urlAuthority();
      else if (isKeyChar(c) && (this.i === 0 || !isKeyChar(t[this.i - 1]))) this.token();
      else {
        this.out.push(c);
        this.i += 1;
      }
    }
    return this.out.join("");
  }

  private emitTo(end: number) {
    this.out.push(this.t.slice(this.i, end));
    this.i = end;
  }

  private filterTo(end: number) {
    this.out.push(FILTERED);
    this.i = end;
  }

  private skip(k: number, pred: (c: string) => boolean): number {
    while (k < this.t.length && pred(this.t[k])) k += 1;
    return k;
  }

  private wordEnd(at: number): number {
    return this.skip(at, (c) => !isSpace(c));
  }

  private pemBlock() {
    let end = this.t.indexOf("-----END ", this.i + 11);
    if (end >= 0) end = this.t.indexOf("-----", end + 9);
    this.filterTo(end < 0 ? this.t.length : end + 5);
  }

  private urlAuthority() {
    const t = this.t;
    const s = this.i + 3;
    this.out.push("://");
    this.i = s;
    if (s >= this.urlEnd) {
      this.urlEnd = this.skip(s, (c) => !endsUrl(c));
      const at = t.lastIndexOf("@", this.urlEnd - 1);
      this.urlLastAt = at >= s ? at : -1;
    }
    let c = s;
    while (c < this.urlEnd && t[c] !== "/" && t[c] !== ":" && t[c] !== "@") c += 1;
    if (c >= this.urlEnd || t[c] === "/") return;
    if (t[c] === "@") {
      this.filterTo(c);
      return;
    }
    const digits = this.skip(c + 1, isDigit);
    const port = digits >= this.urlEnd || t[digits] === "/" || t[digits] === "?" || t[digits] === "#";
    if (port || this.urlLastAt < c) return;
    this.filterTo(this.urlLastAt);
  }

  private quotedEnd(open: number, q: string): number {
    for (let k = open + 1; k < this.t.length; k += 1) {
      if (this.t[k] === "\\") k += 1;
      else if (this.t[k] === q) return k + 1;
    }
    return this.t.length;
  }

  private filterQuoted(open: number) {
    const q = this.t[open];
    this.emitTo(open + 1);
    const end = this.quotedEnd(open, q);
    const closed = end > open + 1 && this.t[end - 1] === q;
    this.out.push(FILTERED);
    if (closed) this.out.push(q);
    this.i = end;
  }

  private token() {
    const t = this.t;
    const start = this.i;
    const j = this.skip(start, isKeyChar);
    if (this.jwt(start) || this.hexRun(start)) return;
    const name = t.slice(start, j).toLowerCase();
    let k = j;
    const before = start > 0 ? t[start - 1] : "";
    if ((before === '"' || before === "'") && t[k] === before) k += 1;
    k = this.skip(k, isBlank);
    if (k < t.length && (t[k] === ":" || t[k] === "=")) {
      if ((name === "cookie" || name === "set-cookie") && t[k] === ":" && k === j) return this.cookieHeader(k);
      if (namesSecret(name)) return this.keyValue(k + 1);
      return this.emitTo(j);
    }
    if (j < t.length && isSpace(t[j])) {
      if (AUTH_SCHEMES.has(name) && this.authCredential(j)) return;
      if (PROSE_PASSWORDS.has(name) && this.proseValue(j)) return;
    }
    this.emitTo(j);
  }

  private jwt(start: number): boolean {
    if (!this.t.startsWith("eyJ", start)) return false;
    let k = this.skip(start, isJwtChar);
    for (let dot = 0; dot < 2; dot += 1) {
      if (this.t[k] !== ".") return false;
      const seg = k + 1;
      k = this.skip(seg, isJwtChar);
      if (dot === 0 && k === seg) return false;
    }
    this.filterTo(k);
    return true;
  }

  private hexRun(start: number): boolean {
    const end = this.skip(start, isAlnum);
    if (end - start < 64) return false;
    for (let k = start; k < end; k += 1) if (!isHex(this.t[k])) return false;
    this.filterTo(end);
    return true;
  }

  private cookieHeader(colon: number) {
    this.emitTo(this.skip(colon + 1, isBlank));
    const end = this.skip(this.i, (c) => c !== "\n" && c !== "\r");
    if (end > this.i) this.filterTo(end);
  }

  private startsWithAuthScheme(at: number): boolean {
    const end = this.skip(at, isAlpha);
    return end < this.t.length && isSpace(this.t[end]) && AUTH_SCHEMES.has(this.t.slice(at, end).toLowerCase());
  }

  private keyValue(v: number) {
    const t = this.t;
    const at = this.skip(v, isBlank);
    if (at >= t.length) return this.emitTo(at);
    const c = t[at];
    if (c === '"' || c === "'") return this.filterQuoted(at);
    if (t.startsWith("-----BEGIN ", at)) {
      this.emitTo(at);
      return this.pemBlock();
    }
    if (c === "[" || c === "{" || isSpace(c) || this.startsWithAuthScheme(at)) return this.emitTo(at);
    const end = this.skip(at, (ch) => !endsPlainValue(ch));
    this.emitTo(at);
    if (end > at) this.filterTo(end);
  }

  private authCredential(j: number): boolean {
    const at = this.skip(j, isSpace);
    const end = this.skip(at, isCredentialChar);
    if (end - at < 4) return false;
    this.emitTo(j);
    this.out.push(" ");
    this.filterTo(end);
    return true;
  }

  private proseValue(j: number): boolean {
    const t = this.t;
    const wordsBeforeConnector = 3;
    let at = this.skip(j, isBlank);
    if (at === j || at >= t.length) return false;
    if (t[at] === "'" || t[at] === '"') {
      this.filterQuoted(at);
      return true;
    }
    let end = this.wordEnd(at);
    const first = t.slice(at, end).toLowerCase();
    if (CONNECTORS.has(first) || PROSE_WORDS.has(first)) {
      let connected = CONNECTORS.has(first);
      for (let w = 0; !connected && w < wordsBeforeConnector; w += 1) {
        const next = this.skip(end, isBlank);
        if (next === end || next >= t.length) return false;
        end = this.wordEnd(next);
        connected = CONNECTORS.has(t.slice(next, end).toLowerCase());
      }
      if (!connected) return false;
      const next = this.skip(end, isBlank);
      if (next === end || next >= t.length) return false;
      if (t[next] === "'" || t[next] === '"') {
        this.filterQuoted(next);
        return true;
      }
      at = next;
      end = this.wordEnd(at);
    }
    let valueEnd = end;
    while (valueEnd > at && ".,;:!?)".includes(t[valueEnd - 1])) valueEnd -= 1;
    if (valueEnd === at || PROSE_WORDS.has(t.slice(at, valueEnd).toLowerCase())) return false;
    this.emitTo(at);
    this.filterTo(valueEnd);
    return true;
  }
}

// Replaces what looks like a secret with "[Filtered]" (the shapes are listed
// with the launcher's scrubber, core/secret_scrub.hpp).
export function scrubSecrets(text: string): string {
  return new Scrubber(text).run();
}

// The text cut to MAX_REPORT_TEXT, then scrubbed.
export function scrubReportText(text: string): string {
  if (text.length <= MAX_REPORT_TEXT) return scrubSecrets(text);
  let end = MAX_REPORT_TEXT;
  // Never split a surrogate pair.
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return scrubSecrets(text.slice(0, end)) + CUT_MARK;
}

// Every text of an error event scrubbed in place: the messages, the
// exceptions' values, breadcrumbs' messages and data, the request's address,
// and any string in extra data, however deeply nested (to a bound).
export function scrubEvent<T>(event: T): T {
  return scrubValue(event, 0) as T;
}

const MAX_DEPTH = 12;

function scrubValue(value: unknown, depth: number): unknown {
  if (typeof value === "string") return scrubReportText(value);
  if (depth >= MAX_DEPTH || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    // A value held under a secret's name goes whole, whatever its shape.
    out[key] = typeof v === "string" && namesSecret(key.toLowerCase()) ? FILTERED : scrubValue(v, depth + 1);
  }
  return out;
}
