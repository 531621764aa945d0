// Error reports leave the machine; the texts they carry (messages, breadcrumbs,
// request addresses) may hold a token, a password or a one-time code the page
// was handling. The same rules as the launcher's crash reports remove them:
// one pass, left to right, each step looking ahead only over the token in
// hand and a few words or one line past it, so any length is scrubbed in
// time proportional to it.

export const FILTERED = "[Filtered]";
// The most of one text a report carries; the scrubbed text is cut off there and marked.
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
// Where a plain value that may hold spaces ends ("password: a b c", "senha = a b").
const endsLineValue = (c: string) => "\n\r&,;}\"'".includes(c);
const endsUrl = (c: string) => isSpace(c) || "\"'<>`".includes(c);
// What separates the items of a list: everything else in a secret's list goes.
const isListPunctuation = (c: string) => isSpace(c) || "[]{},:".includes(c);
const isQuote = (c: string | undefined) => c === '"' || c === "'";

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
const CODE_NAMES = new Set(["code", "otp", "pin", "totp", "passcode", "mfa", "pass"]);
// DB_PASS, ADMIN_PIN, smtp.pass.
const SHORT_SECRET_TAILS = ["_pass", "-pass", ".pass", "_pin", "-pin", ".pin"];
const CODE_HINTS = ["otp", "pin", "verif", "auth", "sms", "mfa", "2fa", "login", "one", "access", "security", "confirm"];
const AUTH_SCHEMES = new Set(["bearer", "basic", "token"]);
const PROSE_PASSWORDS = new Set(["senha", "password", "passwd", "pwd", "token"]);
const CONNECTORS = new Set(["é", "eh", "era", "foi", "is", "was", ":", "=", "->", "=>"]);
// Tokens of services that mark theirs with a prefix, and how much of a token
// follows the prefix at the least: they go wherever they stand.
const TOKEN_PREFIXES: [string, number][] = [
  ["ghp_", 30],
  ["gho_", 30],
  ["ghu_", 30],
  ["ghs_", 30],
  ["ghr_", 30],
  ["github_pat_", 30],
  ["glpat-", 20],
  ["sk_live_", 16],
  ["sk_test_", 16],
  ["rk_live_", 16],
  ["rk_test_", 16],
  ["whsec_", 24],
  ["xoxb-", 10],
  ["xoxp-", 10],
  ["xoxa-", 10],
  ["xoxr-", 10],
  ["xoxs-", 10],
  ["xapp-", 10],
  ["npm_", 30],
  ["AKIA", 16],
  ["ASIA", 16],
  ["AIza", 35],
];
const TOKEN_PREFIX_STARTS = new Set(TOKEN_PREFIXES.map(([prefix]) => prefix[0]));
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
  "inicial",
  "temporária",
  "temporaria",
  "provisória",
  "provisoria",
  "[filtered]",
]);

// Key names whose value is a secret (lower case).
function namesSecret(name: string): boolean {
  if (SECRET_WORDS.some((w) => name.includes(w))) return true;
  if (name.endsWith("key") || name === "sig" || CODE_NAMES.has(name)) return true;
  if (SHORT_SECRET_TAILS.some((t) => name.endsWith(t))) return true;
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
  // Where the last escaped line break or tab ended: a word may start there.
  private escapeEnd = -1;

  constructor(private readonly t: string) {}

  run(): string {
    const t = this.t;
    while (this.i < t.length) {
      const c = t[this.i];
      const afterAlnum = this.i > 0 && isAlnum(t[this.i - 1]);
      if (c === "-" && t.startsWith("-----BEGIN ", this.i)) this.pemBlock();
      else if (c === ":" && afterAlnum && t.startsWith("://", this.i)) this.urlAuthority(3);
      // A URL inside a JSON text: "postgres:\/\/u:pw@h".
      else if (c === ":" && afterAlnum && t.startsWith(":\\/\\/", this.i)) this.urlAuthority(5);
      else if ((isKeyChar(c) || (c === "\\" && this.keyEscapeAt(this.i))) && this.wordStartsAt(this.i)) this.token();
      else if (c === "\\" && "nrt".includes(t[this.i + 1] ?? "x")) {
        // An escaped line break or tab in a JSON text ends a word as the real one would.
        this.emitTo(this.i + 2);
        this.escapeEnd = this.i;
      } else {
        this.out.push(c);
        this.i += 1;
      }
    }
    return this.out.join("");
  }

  private wordStartsAt(k: number): boolean {
    return k === 0 || !isKeyChar(this.t[k - 1]) || k === this.escapeEnd;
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

  // A "/" of the address, written plain or escaped as in JSON ("\/").
  private slashAt(k: number): boolean {
    return k < this.urlEnd && (this.t[k] === "/" || (this.t[k] === "\\" && k + 1 < this.urlEnd && this.t[k + 1] === "/"));
  }

  private urlAuthority(separator: number) {
    const t = this.t;
    const s = this.i + separator;
    this.emitTo(s);
    if (s >= this.urlEnd) {
      this.urlEnd = this.skip(s, (c) => !endsUrl(c));
      const at = t.lastIndexOf("@", this.urlEnd - 1);
      this.urlLastAt = at >= s ? at : -1;
    }
    let c = s;
    while (c < this.urlEnd && !this.slashAt(c) && t[c] !== ":" && t[c] !== "@") c += 1;
    if (c >= this.urlEnd || this.slashAt(c)) return;
    if (t[c] === "@") {
      this.filterTo(c);
      return;
    }
    const digits = this.skip(c + 1, isDigit);
    const port = digits >= this.urlEnd || this.slashAt(digits) || t[digits] === "?" || t[digits] === "#";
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

  // The same value quoted inside a JSON text: \"...\" (at is the backslash).
  // The text is read as its JSON escapes decode it, so an escaped quote of
  // the value (\\\") does not end it.
  private filterEscapedQuoted(at: number) {
    const t = this.t;
    const q = t[at + 1];
    this.emitTo(at + 2);
    let k = this.i;
    let escaped = false; // the decoded text's last character was a backslash
    while (k < t.length) {
      if (t[k] !== "\\" || k + 1 >= t.length) {
        escaped = false;
        k += 1;
        continue;
      }
      const d = t[k + 1];
      if (d === q && !escaped) break;
      escaped = d === "\\" && !escaped;
      k += 2;
    }
    this.filterTo(k);
  }

  // The key-name character a JSON escape at k stands for ("\u0070" is "p"), or "".
  private keyEscapeAt(k: number): string {
    const t = this.t;
    if (t[k] !== "\\" || t[k + 1] !== "u" || k + 6 > t.length) return "";
    const hex = t.slice(k + 2, k + 6);
    if (![...hex].every(isHex)) return "";
    const c = String.fromCharCode(parseInt(hex, 16));
    return isKeyChar(c) ? c : "";
  }

  // The end of the key name that starts at k, and the name in lower case, escapes decoded.
  private readKey(k: number): [number, string] {
    let name = "";
    for (;;) {
      const end = this.skip(k, isKeyChar);
      name += this.t.slice(k, end);
      k = end;
      const e = this.keyEscapeAt(k);
      if (!e) break;
      name += e;
      k += 6;
    }
    return [k, name.toLowerCase()];
  }

  // "=" written "%3D" in an address.
  private encodedEqualsAt(k: number): boolean {
    return this.t[k] === "%" && this.t[k + 1] === "3" && (this.t[k + 2] === "D" || this.t[k + 2] === "d");
  }

  private token() {
    const t = this.t;
    const start = this.i;
    if (this.jwt(start) || this.hexRun(start) || this.prefixedToken(start)) return;
    const [j, name] = this.readKey(start);
    // A key, perhaps quoted as in JSON (or as in JSON inside a JSON text), then ":" or "=".
    let k = j;
    const before = start > 0 ? t[start - 1] : "";
    if (isQuote(before)) {
      if (t[k] === before) k += 1;
      else if (start > 1 && t[start - 2] === "\\" && t[k] === "\\" && t[k + 1] === before) k += 2;
    }
    k = this.skip(k, isBlank);
    let separator = 0;
    if (k < t.length && (t[k] === ":" || t[k] === "=")) separator = 1;
    if (this.encodedEqualsAt(k)) separator = 3;
    if (separator > 0) {
      if ((name === "cookie" || name === "set-cookie") && t[k] === ":" && k === j) return this.cookieHeader(k);
      if (name === "--user" && t[k] === "=" && this.userCredential(k + 1)) return;
      if (namesSecret(name)) return this.keyValue(k + separator, separator === 1 && t[k] === ":");
      return this.emitTo(j);
    }
    if (j < t.length && isSpace(t[j])) {
      if ((name === "-u" || name === "--user") && this.userCredential(j)) return;
      // "token inválido: x" names the token before its value.
      if (name === "token" && this.firstWordEndsWithColon(j) && this.proseValue(j)) return;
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

  // "ghp_...", "sk_live_...": a known prefix, then enough of a token, a digit among it.
  private prefixedToken(start: number): boolean {
    if (!TOKEN_PREFIX_STARTS.has(this.t[start])) return false;
    const known = TOKEN_PREFIXES.find(([prefix]) => this.t.startsWith(prefix, start));
    if (!known) return false;
    const body = start + known[0].length;
    const end = this.skip(body, isJwtChar);
    if (end - body < known[1]) return false;
    let digit = false;
    for (let k = body; k < end && !digit; k += 1) digit = isDigit(this.t[k]);
    if (!digit) return false;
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

  // The value after a secret key's separator, which ends at v. After ":" or
  // a spaced "=" ("password = a b") a plain value runs to the end of its
  // line; after "key=value" it ends at the first space.
  private keyValue(v: number, afterColon: boolean) {
    const t = this.t;
    const at = this.skip(v, isBlank);
    if (at >= t.length) return this.emitTo(at);
    const c = t[at];
    if (c === "\n" || c === "\r") return this.nextLineValue(at);
    if (isQuote(c)) return this.filterQuoted(at);
    if (c === "\\" && isQuote(t[at + 1])) return this.filterEscapedQuoted(at);
    if (t.startsWith("-----BEGIN ", at)) {
      this.emitTo(at);
      return this.pemBlock();
    }
    if (c === "[") return this.secretList(at);
    if (c === "{" && !afterColon) return this.bracedValue(at);
    // An object is walked on its own; "Bearer x" is the scheme's.
    if (c === "{" || this.startsWithAuthScheme(at)) return this.emitTo(at);
    const toLineEnd = afterColon || at > v;
    let end = this.skip(at, (ch) => !(toLineEnd ? endsLineValue(ch) : endsPlainValue(ch)));
    while (end > at && isBlank(t[end - 1])) end -= 1;
    this.emitTo(at);
    if (end > at) this.filterTo(end);
  }

  // "password:" at the end of a line: the value is the next line, unless
  // that line is a key of its own ("port: 5432") or empty.
  private nextLineValue(at: number) {
    const t = this.t;
    let k = at;
    if (t[k] === "\r") k += 1;
    if (t[k] === "\n") k += 1;
    const s = this.skip(k, isBlank);
    if (s >= t.length || t[s] === "\n" || t[s] === "\r" || this.startsKeyPair(s)) return this.emitTo(at);
    if (isQuote(t[s])) {
      this.emitTo(s);
      return this.filterQuoted(s);
    }
    let end = this.skip(s, (c) => c !== "\n" && c !== "\r");
    while (end > s && isBlank(t[end - 1])) end -= 1;
    this.emitTo(s);
    this.filterTo(end);
  }

  // Whether a key and its ":" or "=" start at s.
  private startsKeyPair(s: number): boolean {
    const t = this.t;
    let k = s;
    if (isQuote(t[k])) k += 1;
    const nameEnd = this.skip(k, isKeyChar);
    if (nameEnd === k) return false;
    k = nameEnd;
    if (isQuote(t[k])) k += 1;
    k = this.skip(k, isBlank);
    return t[k] === ":" || t[k] === "=";
  }

  // A list under a secret's name ("passwords": ["a", "b"]): every item
  // goes, its punctuation stays, lists and objects inside it alike. Cut
  // short, it runs to the end of the text.
  private secretList(open: number) {
    const t = this.t;
    this.emitTo(open + 1);
    let depth = 1;
    while (this.i < t.length && depth > 0) {
      const c = t[this.i];
      if (isQuote(c)) {
        this.filterQuoted(this.i);
      } else if (isListPunctuation(c)) {
        if (c === "[" || c === "{") depth += 1;
        if (c === "]" || c === "}") depth -= 1;
        this.out.push(c);
        this.i += 1;
      } else {
        this.filterTo(this.skip(this.i, (ch) => !isListPunctuation(ch) && !isQuote(ch)));
      }
    }
  }

  // An ODBC value in braces ("PWD={p;w}}d}"), where "}}" is a "}" of the value.
  private bracedValue(open: number) {
    const t = this.t;
    this.emitTo(open + 1);
    let k = this.i;
    while (k < t.length) {
      if (t[k] === "}") {
        if (t[k + 1] !== "}") break;
        k += 2;
      } else {
        k += 1;
      }
    }
    if (k > this.i) this.filterTo(k);
  }

  // "curl -u user:password" and "--user=user:password": the pair goes.
  private userCredential(j: number): boolean {
    const t = this.t;
    const at = this.skip(j, isBlank);
    if (at >= t.length) return false;
    const quoted = isQuote(t[at]);
    const end = quoted ? this.quotedEnd(at, t[at]) : this.wordEnd(at);
    if (!t.slice(at, end).includes(":")) return false;
    this.emitTo(at);
    if (quoted) this.filterQuoted(at);
    else this.filterTo(end);
    return true;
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

  private firstWordEndsWithColon(j: number): boolean {
    const at = this.skip(j, isBlank);
    const end = this.wordEnd(at);
    return end > at + 1 && this.t[end - 1] === ":";
  }

  // The end of a value word at at, sentence punctuation after it left out;
  // at itself when the word is none (empty, or a word of the sentence).
  private valueWordEnd(at: number): number {
    let end = this.wordEnd(at);
    while (end > at && ".,;:!?)".includes(this.t[end - 1])) end -= 1;
    const word = this.t.slice(at, end).toLowerCase();
    return PROSE_WORDS.has(word) || CONNECTORS.has(word) ? at : end;
  }

  // "senha hunter2", "a senha é hunter2", "a senha do banco é hunter2",
  // "senha do administrador: 482913", "Senha inicial do admin é 482913",
  // "password -> x", "PASSWORD 'x'". The sentence may name whose password
  // it is in a few words before the word that joins it to its value ("é",
  // "is", "->" or a word ending in ":"); a sentence that only goes on
  // ("senha inválida", "a senha foi alterada") keeps its words. When
  // neither is plain, what could be the secret goes: "senha hunter2 foi
  // aceita" loses both words.
  private proseValue(j: number): boolean {
    const t = this.t;
    const wordsToJoiner = 4;
    const first = this.skip(j, isBlank);
    if (first === j || first >= t.length) return false;
    if (isQuote(t[first])) {
      this.filterQuoted(first);
      return true;
    }
    const firstEnd = this.valueWordEnd(first);
    let ws = first;
    let we = this.wordEnd(first);
    for (let w = 0; w < wordsToJoiner; w += 1) {
      if (w > 0) {
        const next = this.skip(we, isBlank);
        if (next === we || next >= t.length || isSpace(t[next])) break;
        ws = next;
        we = this.wordEnd(ws);
      }
      const word = t.slice(ws, we).toLowerCase();
      const colon = word.length > 1 && word.endsWith(":");
      if (!CONNECTORS.has(word) && !colon) continue;
      // The value after the joining word.
      const v = this.skip(we, isBlank);
      if (v === we || v >= t.length || isSpace(t[v])) break;
      const quoted = isQuote(t[v]);
      const vEnd = quoted ? v : this.valueWordEnd(v);
      if (!quoted && vEnd === v) break;
      // A first word that is not the sentence's may be the secret itself.
      if (firstEnd > first && (w > 0 || colon)) {
        this.emitTo(first);
        this.filterTo(firstEnd);
      }
      this.emitTo(v);
      if (quoted) this.filterQuoted(v);
      else this.filterTo(vEnd);
      return true;
    }
    if (firstEnd === first) return false;
    this.emitTo(first);
    this.filterTo(firstEnd);
    return true;
  }
}

// Replaces what looks like a secret with "[Filtered]" (the shapes are listed
// with the launcher's scrubber, core/secret_scrub.hpp).
export function scrubSecrets(text: string): string {
  return new Scrubber(text).run();
}

// The text scrubbed, then cut to MAX_REPORT_TEXT. Scrubbed whole first: a
// secret cut in two no longer has the shape that marks it (a URL without its
// "@", a token without its signature).
export function scrubReportText(text: string): string {
  const scrubbed = scrubSecrets(text);
  if (scrubbed.length <= MAX_REPORT_TEXT) return scrubbed;
  let end = MAX_REPORT_TEXT;
  // Never split a surrogate pair.
  const code = scrubbed.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return scrubbed.slice(0, end) + CUT_MARK;
}

// Every text of an error event scrubbed in place: the messages, the
// exceptions' values, breadcrumbs' messages and data, the request's address,
// and any string in extra data, however deeply nested. Past a depth bound
// whatever is left goes whole.
export function scrubEvent<T>(event: T): T {
  return scrubValue(event, 0) as T;
}

const MAX_DEPTH = 12;

function scrubValue(value: unknown, depth: number): unknown {
  if (typeof value === "string") return scrubReportText(value);
  if (value === null || typeof value !== "object") return value;
  if (depth >= MAX_DEPTH) return FILTERED;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    out[key] = namesSecret(key.toLowerCase()) ? filterSecretValue(v, depth + 1) : scrubValue(v, depth + 1);
  }
  return out;
}

// A value held under a secret's name: a text or number goes whole, a list
// item by item; an object is walked, its own keys deciding.
function filterSecretValue(value: unknown, depth: number): unknown {
  if (typeof value === "string" || typeof value === "number" || typeof value === "bigint") return FILTERED;
  if (Array.isArray(value)) {
    if (depth >= MAX_DEPTH) return FILTERED;
    return value.map((v) => filterSecretValue(v, depth + 1));
  }
  return scrubValue(value, depth);
}
