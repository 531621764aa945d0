// The fake cloud: the maker's cloud service as the launcher's page and its
// backend see it, on 127.0.0.1, for the browser tests and for trying the
// launcher by hand. It signs in with one-time codes, answers the catalog,
// serves real signed releases and launcher updates, takes heartbeats and
// error reports, and keeps a log of every request. A test scripts failures
// (a status, a delay, a chosen body, a dropped connection) per route, once or
// always, from node (the object startFakeCloud returns) or over HTTP
// (POST /__control/<operation>, GET /__control/log).
//
// By hand:  node tests/fake-cloud/server.js [--port N] [--origin URL]
import crypto from "node:crypto";
import http from "node:http";
import path from "node:path";
import { makeMinisignKey } from "./minisign.js";
import { defaultInstallSteps, packArchive, templateFiles } from "./releases.js";

const CORS_HEADERS = "content-type, authorization, x-vexlo-app-platform, x-vexlo-app-version, sentry-trace, baggage";

/**
 * @typedef {object} User
 * @property {string} id
 * @property {string | null} email
 * @property {string | null} whatsapp
 * @property {string} name
 * @property {string[]} branches  ids of the branches the account sees, in catalog order
 *
 * @typedef {object} CatalogEntry  what a branch has in its catalog
 * @property {string} platform
 * @property {string | null} [displayName]
 * @property {string} [delivery]          "managed" (default) or "download"
 * @property {string | null} [latestVersion]  fixed answer instead of the latest release's
 * @property {string | null} [releaseId]
 * @property {string | null} [notes]
 *
 * @typedef {object} Artifact
 * @property {string} target   "any", "linux-x64", ...
 * @property {string} kind     "bundle" or "apk"
 * @property {string} fileName
 * @property {Buffer} bytes
 * @property {string} sha256
 * @property {string | null} signature  minisign signature file text, null when published unsigned
 *
 * @typedef {object} Release
 * @property {string} id
 * @property {string} platform
 * @property {string} version
 * @property {string | null} notes
 * @property {string[] | null} branches  null: every branch
 * @property {unknown[] | undefined} installSteps
 * @property {Artifact[]} artifacts
 *
 * @typedef {object} Rule  a scripted answer
 * @property {number} id
 * @property {string} [method]
 * @property {string} path      exact path without query, or a prefix ending in "*"
 * @property {number} [status]  answer with this status (the route itself does not run)
 * @property {unknown} [body]   object: JSON; string: sent as it is; absent: empty
 * @property {Record<string, string>} [headers]
 * @property {number} [delayMs] wait before answering (alone: then the route answers)
 * @property {boolean} [drop]   close the connection without an answer
 * @property {number} [times]   how many requests it answers (absent: always)
 *
 * @typedef {object} LogEntry
 * @property {number} seq
 * @property {string} time
 * @property {string} method
 * @property {string} url       path with its query
 * @property {string} path      without the query
 * @property {Record<string, string>} query
 * @property {Record<string, string | string[] | undefined>} headers
 * @property {string} body
 * @property {any} json         the body parsed as JSON, or undefined
 * @property {number | null} status  what was answered (null: dropped or not yet)
 * @property {number | null} rule    the scripted rule that answered
 */

/** @param {string} a @param {string} b  semantic version precedence, enough for release numbers */
export function compareVersions(a, b) {
  const parse = (/** @type {string} */ v) => {
    const [core, pre] = v.replace(/^v/, "").split("+")[0].split(/-(.*)/s);
    return { nums: core.split(".").map((n) => Number(n)), pre: pre ? pre.split(".") : [] };
  };
  const x = parse(a);
  const y = parse(b);
  for (let i = 0; i < 3; i++) if ((x.nums[i] ?? 0) !== (y.nums[i] ?? 0)) return (x.nums[i] ?? 0) < (y.nums[i] ?? 0) ? -1 : 1;
  if (!x.pre.length || !y.pre.length) return x.pre.length === y.pre.length ? 0 : x.pre.length ? -1 : 1;
  for (let i = 0; i < Math.max(x.pre.length, y.pre.length); i++) {
    if (x.pre[i] === undefined) return -1;
    if (y.pre[i] === undefined) return 1;
    const nx = /^\d+$/.test(x.pre[i]);
    const ny = /^\d+$/.test(y.pre[i]);
    if (x.pre[i] === y.pre[i]) continue;
    if (nx && ny) return Number(x.pre[i]) < Number(y.pre[i]) ? -1 : 1;
    if (nx !== ny) return nx ? -1 : 1;
    return x.pre[i] < y.pre[i] ? -1 : 1;
  }
  return 0;
}

const digits = (/** @type {string} */ s) => s.replace(/\D/g, "");

// One number written with or without the country code, with any punctuation.
function samePhone(/** @type {string} */ a, /** @type {string} */ b) {
  const x = digits(a);
  const y = digits(b);
  if (x.length < 10 || y.length < 10) return false;
  return x === y || x.endsWith(y) || y.endsWith(x);
}

function token(prefix) {
  return `${prefix}_${crypto.randomBytes(18).toString("base64url")}`;
}

/**
 * Starts a fake cloud.
 * @param {object} [options]
 * @param {number} [options.port]         0 (default): any free port
 * @param {string} [options.origin]       the page's origin allowed by CORS; absent: any origin is echoed
 * @param {number} [options.accessTokenTtlMs]  default 15 minutes
 * @param {string} [options.otpCode]      every code sent is this one (default: random six digits)
 * @param {(sent: {type: string, destination: string, code: string}) => void} [options.onCodeSent]
 * @param {boolean} [options.quiet]
 */
export async function startFakeCloud(options = {}) {
  const releaseKey = makeMinisignKey();
  const updateKey = makeMinisignKey();

  /** @type {Map<string, User>} */ const users = new Map();
  /** @type {Map<string, {customerCompanyBranchId: string, name: string, items: CatalogEntry[]}>} */
  const branches = new Map();
  /** @type {Map<string, Release>} */ const releases = new Map();
  /** @type {Map<string, {userId: string, code: string, used: boolean, expiresAt: number}>} */
  const otps = new Map();
  /** @type {Map<string, {userId: string, expiresAt: number}>} */ const accessTokens = new Map();
  /** @type {Map<string, {userId: string}>} */ const refreshTokens = new Map();
  /** @type {Rule[]} */ let rules = [];
  /** @type {LogEntry[]} */ let log = [];
  /** @type {{type: string, destination: string, code: string, userAuthenticationId: string}[]} */
  let sentCodes = [];
  /** @type {any} */ let launcherUpdate = null;
  /** @type {Map<string, Buffer>} */ const files = new Map();
  let fixedCode = options.otpCode ?? null;
  let minimumLauncherVersion = /** @type {string | null} */ (null);
  let accessTokenTtlMs = options.accessTokenTtlMs ?? 15 * 60 * 1000;
  let seq = 0;
  let ruleSeq = 0;
  /** @type {Set<import("node:net").Socket>} */ const sockets = new Set();
  /** @type {Set<(entry: LogEntry) => void>} */ const waiters = new Set();

  const server = http.createServer((req, res) => void handle(req, res));
  // Node closes an idle kept-alive connection after 5 s, which races a client
  // that reuses it at that moment ("other side closed"); keep them for a minute.
  server.keepAliveTimeout = 60_000;
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => resolve(undefined));
  });
  const address = /** @type {import("node:net").AddressInfo} */ (server.address());
  const url = `http://127.0.0.1:${address.port}`;

  // ---- state changes (the same operations the control API offers) ----

  /** @param {Partial<User> & {email?: string | null, whatsapp?: string | null}} u */
  function addUser(u) {
    const user = {
      id: u.id ?? crypto.randomUUID(),
      email: u.email ?? null,
      whatsapp: u.whatsapp ?? null,
      name: u.name ?? "Usuário de teste",
      branches: u.branches ?? [],
    };
    users.set(user.id, user);
    return user;
  }

  /** @param {{id?: string, name: string, items?: CatalogEntry[], users?: string[]}} b */
  function addBranch(b) {
    const branch = { customerCompanyBranchId: b.id ?? crypto.randomUUID(), name: b.name, items: b.items ?? [] };
    branches.set(branch.customerCompanyBranchId, branch);
    for (const userId of b.users ?? []) users.get(userId)?.branches.push(branch.customerCompanyBranchId);
    return branch;
  }

  /** @param {string} branchId @param {CatalogEntry[]} items */
  function setCatalog(branchId, items) {
    const branch = branches.get(branchId);
    if (!branch) throw new Error(`fake cloud: no branch ${branchId}`);
    branch.items = items;
  }

  /**
   * Publishes a release: its archive comes from a template (built around the
   * fake app), from files, or from bytes; it is signed with the release key
   * unless `signed` is false (or `signature` gives the text to serve).
   * @param {object} r
   * @param {string} r.platform
   * @param {string} r.version
   * @param {string} [r.id]
   * @param {string | null} [r.notes]
   * @param {string[] | null} [r.branches]
   * @param {string} [r.template]   "connect", "node-app", "node-runtime", "apk"
   * @param {Record<string, string>} [r.env]  fake app variables of the template
   * @param {Record<string, string | Buffer>} [r.files]
   * @param {Buffer} [r.bytes]
   * @param {"tar.gz" | "zip"} [r.format]
   * @param {string} [r.target]
   * @param {string} [r.kind]
   * @param {boolean} [r.signed]
   * @param {string | null} [r.signature]
   * @param {unknown[]} [r.installSteps]  absent: the template's usual steps
   */
  function publishRelease(r) {
    const kind = r.kind ?? (r.template === "apk" ? "apk" : "bundle");
    const format = r.format ?? "tar.gz";
    let bytes = r.bytes;
    if (!bytes) {
      const fileMap = r.files ?? templateFiles(r.template ?? "node-app", r.version, r.env);
      bytes = kind === "apk" && !r.files ? packArchive(fileMap, "zip") : packArchive(fileMap, format);
    }
    const id = r.id ?? crypto.randomUUID();
    const existing = releases.get(id);
    const fileName = `${r.platform}-${r.version}${kind === "apk" ? ".apk" : `.${format}`}`;
    /** @type {Artifact} */
    const artifact = {
      target: r.target ?? "any",
      kind,
      fileName,
      bytes,
      sha256: crypto.createHash("sha256").update(bytes).digest("hex"),
      signature: r.signature !== undefined ? r.signature : r.signed === false ? null : releaseKey.sign(bytes),
    };
    files.set(`/files/${encodeURIComponent(id)}/${artifact.target}-${kind}/${fileName}`, bytes);
    if (existing && existing.platform === r.platform && existing.version === r.version) {
      existing.artifacts = existing.artifacts.filter((a) => a.target !== artifact.target || a.kind !== kind);
      existing.artifacts.push(artifact);
      return describeRelease(existing);
    }
    const installSteps = r.installSteps ?? (kind === "apk" ? undefined : defaultInstallSteps(r.template ?? "node-app", r.platform));
    /** @type {Release} */
    const release = {
      id,
      platform: r.platform,
      version: r.version,
      notes: r.notes ?? null,
      branches: r.branches ?? null,
      installSteps,
      artifacts: [artifact],
    };
    releases.delete(id);
    releases.set(id, release);
    return describeRelease(release);
  }

  /** @param {Release} release */
  function describeRelease(release) {
    return {
      id: release.id,
      platform: release.platform,
      version: release.version,
      notes: release.notes,
      installSteps: release.installSteps,
      artifacts: release.artifacts.map((a) => ({
        target: a.target,
        kind: a.kind,
        url: artifactUrl(release, a),
        sha256: a.sha256,
        sizeBytes: a.bytes.length,
        signature: a.signature,
      })),
    };
  }

  /** @param {Release} release @param {Artifact} a */
  function artifactUrl(release, a) {
    return `${url}/files/${encodeURIComponent(release.id)}/${a.target}-${a.kind}/${a.fileName}`;
  }

  /**
   * Publishes a launcher update, signed with the update key.
   * @param {object} u
   * @param {string} u.version
   * @param {string | null} [u.notes]
   * @param {string} [u.pub_date]
   * @param {"flat" | "platforms"} [u.shape]
   * @param {string} [u.target]       the platforms key (default "linux-x86_64")
   * @param {Buffer} [u.bytes]        the file served; default a tar.gz holding a script "vexlo-launcher"
   * @param {Record<string, string | Buffer>} [u.files]  packed as tar.gz instead
   * @param {string} [u.fileName]
   * @param {boolean} [u.badSignature]  sign other bytes, so verification fails
   * @param {boolean} [u.signed]        false: an empty signature
   */
  function publishLauncherUpdate(u) {
    const bytes =
      u.bytes ??
      packArchive(u.files ?? { "vexlo-launcher": `#!/bin/sh\necho "vexlo-launcher ${u.version}"\n` }, "tar.gz");
    const fileName = u.fileName ?? `vexlo-launcher-${u.version}.tar.gz`;
    const signed = u.signed === false ? "" : updateKey.sign(u.badSignature ? Buffer.concat([bytes, Buffer.from("x")]) : bytes);
    launcherUpdate = {
      version: u.version,
      notes: u.notes === undefined ? `Versão ${u.version}` : u.notes,
      pub_date: u.pub_date ?? new Date().toISOString(),
      shape: u.shape ?? "flat",
      target: u.target ?? "linux-x86_64",
      fileName,
      bytes,
      // The update service reads the signature as base64 of the whole signature file.
      signature: signed ? Buffer.from(signed).toString("base64") : "",
    };
    files.set(`/files/launcher/${fileName}`, bytes);
    return { version: launcherUpdate.version, url: `${url}/files/launcher/${fileName}`, signature: launcherUpdate.signature };
  }

  function withdrawLauncherUpdate() {
    launcherUpdate = null;
  }

  /**
   * Scripts an answer for a route.
   * @param {Omit<Rule, "id">} rule
   * @returns {number} the rule's id
   */
  function script(rule) {
    const id = ++ruleSeq;
    rules.push({ ...rule, id });
    return id;
  }

  /** @param {number} [id] one rule, or all of them */
  function unscript(id) {
    rules = id === undefined ? [] : rules.filter((r) => r.id !== id);
  }

  /** Every access token held now is refused with 401 from here on (the refresh token still works). */
  function expireAccessTokens() {
    for (const t of accessTokens.values()) t.expiresAt = 0;
  }

  function revokeRefreshTokens() {
    refreshTokens.clear();
  }

  /** @param {string | null} code  the code every later request sends (null: random) */
  function setOtpCode(code) {
    fixedCode = code;
  }

  /** @param {string | null} version  requests from an older launcher are answered 426 */
  function setMinimumLauncherVersion(version) {
    minimumLauncherVersion = version;
  }

  /** @param {number} ms */
  function setAccessTokenTtl(ms) {
    accessTokenTtlMs = ms;
  }

  /** Tokens for a user without the code dance (a stored session a test puts in place). */
  function issueTokens(userId) {
    if (!users.has(userId)) throw new Error(`fake cloud: no user ${userId}`);
    const accessToken = token("at");
    const refreshToken = token("rt");
    accessTokens.set(accessToken, { userId, expiresAt: Date.now() + accessTokenTtlMs });
    refreshTokens.set(refreshToken, { userId });
    return { accessToken, refreshToken };
  }

  function clearLog() {
    log = [];
    sentCodes = [];
  }

  /** Everything but the keys: users, branches, releases, tokens, rules and the log. */
  function reset() {
    users.clear();
    branches.clear();
    releases.clear();
    otps.clear();
    accessTokens.clear();
    refreshTokens.clear();
    files.clear();
    rules = [];
    launcherUpdate = null;
    fixedCode = options.otpCode ?? null;
    minimumLauncherVersion = null;
    accessTokenTtlMs = options.accessTokenTtlMs ?? 15 * 60 * 1000;
    clearLog();
  }

  /**
   * The requests logged so far, optionally only those matching.
   * @param {{method?: string, path?: string}} [filter]
   */
  function requests(filter = {}) {
    return log.filter(
      (e) =>
        (!filter.method || e.method === filter.method.toUpperCase()) &&
        (!filter.path || (filter.path.endsWith("*") ? e.path.startsWith(filter.path.slice(0, -1)) : e.path === filter.path)),
    );
  }

  /**
   * Resolves with the first logged request (already logged or coming) that matches;
   * the predicate sees each request when it arrives and again once it is answered.
   * @param {(e: LogEntry) => boolean} pred
   * @param {number} [timeoutMs]
   * @returns {Promise<LogEntry>}
   */
  function waitForRequest(pred, timeoutMs = 15000) {
    const found = log.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error("fake cloud: the awaited request did not come"));
      }, timeoutMs);
      const check = (/** @type {LogEntry} */ e) => {
        if (!pred(e)) return;
        clearTimeout(timer);
        waiters.delete(check);
        resolve(e);
      };
      waiters.add(check);
    });
  }

  function state() {
    return {
      url,
      releasePublicKey: releaseKey.publicKey,
      updatePublicKey: updateKey.publicKeyFileBase64,
      users: [...users.values()],
      branches: [...branches.values()],
      releases: [...releases.values()].map(describeRelease),
      launcherUpdate: launcherUpdate && { ...launcherUpdate, bytes: undefined, sizeBytes: launcherUpdate.bytes.length },
      sentCodes,
      rules,
    };
  }

  // ---- HTTP ----

  /** @param {http.IncomingMessage} req @param {http.ServerResponse} res */
  async function handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks);
    const u = new URL(req.url ?? "/", url);
    const p = u.pathname;
    if (p.startsWith("/__control/")) return control(req, res, p.slice("/__control/".length), u, raw);

    const text = raw.toString("utf8");
    let json;
    try {
      json = text ? JSON.parse(text) : undefined;
    } catch {
      json = undefined;
    }
    /** @type {LogEntry} */
    const entry = {
      seq: ++seq,
      time: new Date().toISOString(),
      method: req.method ?? "GET",
      url: u.pathname + u.search,
      path: p,
      query: Object.fromEntries(u.searchParams),
      headers: { ...req.headers },
      body: text,
      json,
      status: null,
      rule: null,
    };
    log.push(entry);
    for (const w of [...waiters]) w(entry);

    const send = (/** @type {number} */ status, /** @type {unknown} */ body, /** @type {Record<string,string>} */ headers = {}) => {
      entry.status = status;
      // Waiters look again once the status is known.
      for (const w of [...waiters]) w(entry);
      const payload =
        body === undefined || body === null ? "" : Buffer.isBuffer(body) ? body : typeof body === "string" ? body : JSON.stringify(body);
      const h = { ...corsHeaders(req), ...headers };
      if (payload !== "" && !Object.keys(h).some((k) => k.toLowerCase() === "content-type"))
        h["content-type"] = Buffer.isBuffer(body) ? "application/octet-stream" : typeof body === "string" ? "text/plain; charset=utf-8" : "application/json";
      res.writeHead(status, h);
      res.end(req.method === "HEAD" ? undefined : payload);
    };

    if (req.method === "OPTIONS") {
      entry.status = 204;
      res.writeHead(204, { ...corsHeaders(req), "access-control-max-age": "600" });
      return res.end();
    }

    const rule = rules.find(
      (r) =>
        (!r.method || r.method.toUpperCase() === req.method) &&
        (r.path.endsWith("*") ? p.startsWith(r.path.slice(0, -1)) : r.path === p),
    );
    if (rule) {
      entry.rule = rule.id;
      if (rule.times !== undefined && --rule.times <= 0) rules = rules.filter((r) => r !== rule);
      if (rule.delayMs) await new Promise((resolve) => setTimeout(resolve, rule.delayMs));
      if (rule.drop) {
        req.socket.destroy();
        return;
      }
      if (rule.status !== undefined) return send(rule.status, rule.body, rule.headers);
    }
    try {
      route(req, u, entry, send);
    } catch (e) {
      send(500, { code: "CLOUD_INTERNAL_ERROR", message: String(e) });
    }
  }

  /** @param {http.IncomingMessage} req */
  function corsHeaders(req) {
    const origin = req.headers.origin;
    if (!origin) return {};
    if (options.origin && origin !== options.origin) return {};
    return {
      "access-control-allow-origin": origin,
      "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
      "access-control-allow-headers": req.headers["access-control-request-headers"] ?? CORS_HEADERS,
      vary: "Origin",
    };
  }

  /**
   * @param {http.IncomingMessage} req @param {URL} u @param {LogEntry} entry
   * @param {(status: number, body?: unknown, headers?: Record<string,string>) => void} send
   */
  function route(req, u, entry, send) {
    const p = u.pathname;
    const m = req.method;
    const body = entry.json && typeof entry.json === "object" ? entry.json : {};

    if (m === "POST" && /^\/api\/[^/]+\/envelope\/?$/.test(p)) return send(200, { id: envelopeEventId(entry.body) });

    let match = /^\/public\/launcher\/update\/([^/]+)\/([^/]+)$/.exec(p);
    if (m === "GET" && match) return launcherUpdateAnswer(decodeURIComponent(match[1]), decodeURIComponent(match[2]), send);

    if ((m === "GET" || m === "HEAD") && p.startsWith("/files/")) return serveFile(req, p, send);

    // Everything below is the page's API, which a too-old launcher may not use.
    const appVersion = req.headers["x-vexlo-app-version"];
    if (minimumLauncherVersion && typeof appVersion === "string" && compareVersions(appVersion, minimumLauncherVersion) < 0)
      return send(426, { code: "CLOUD_UPGRADE_REQUIRED" });

    if (m === "POST" && p === "/auth/otp/request") {
      const type = body.type;
      const destination = typeof body.destination === "string" ? body.destination.trim() : "";
      if ((type !== "email" && type !== "whatsapp") || !destination) return send(400, { code: "CLOUD_VALIDATION_ERROR" });
      const user = [...users.values()].find((x) =>
        type === "email"
          ? x.email !== null && x.email.toLowerCase() === destination.toLowerCase()
          : x.whatsapp !== null && samePhone(x.whatsapp, destination),
      );
      if (!user) return send(404, { code: "CLOUD_RECORD_NOT_FOUND" });
      const userAuthenticationId = crypto.randomUUID();
      const code = fixedCode ?? String(crypto.randomInt(0, 1000000)).padStart(6, "0");
      otps.set(userAuthenticationId, { userId: user.id, code, used: false, expiresAt: Date.now() + 10 * 60 * 1000 });
      const sent = { type, destination, code, userAuthenticationId };
      sentCodes.push(sent);
      options.onCodeSent?.(sent);
      return send(200, { userAuthenticationId });
    }

    if (m === "POST" && p === "/auth/otp/verify") {
      const otp = otps.get(body.userAuthenticationId);
      if (!otp || otp.used || otp.expiresAt < Date.now() || typeof body.code !== "string" || body.code !== otp.code)
        return send(401, { code: "CLOUD_INVALID_CREDENTIALS" });
      otp.used = true;
      return send(200, issueTokens(otp.userId));
    }

    if (m === "POST" && p === "/auth/refresh") {
      const held = typeof body.refreshToken === "string" ? refreshTokens.get(body.refreshToken) : undefined;
      if (!held) return send(401, { code: "CLOUD_INVALID_REFRESH_TOKEN" });
      refreshTokens.delete(body.refreshToken);
      return send(200, issueTokens(held.userId));
    }

    // Signed-in routes.
    const user = bearerUser(req);
    if (!user) return send(401, { code: "CLOUD_UNAUTHORIZED" });

    if (m === "GET" && p === "/auth/me") return send(200, { id: user.id, email: user.email, name: user.name, whatsapp: user.whatsapp });

    if (m === "GET" && p === "/me/catalog") return send(200, catalogOf(user));

    match = /^\/me\/releases\/([^/]+)\/download$/.exec(p);
    if (m === "GET" && match) {
      const release = releases.get(decodeURIComponent(match[1]));
      const target = u.searchParams.get("target") ?? "any";
      const kind = u.searchParams.get("kind") ?? "bundle";
      const branchId = u.searchParams.get("customerCompanyBranchId");
      if (!release || (branchId && release.branches && !release.branches.includes(branchId)))
        return send(404, { code: "CLOUD_RECORD_NOT_FOUND" });
      const artifact =
        release.artifacts.find((a) => a.kind === kind && a.target === target) ??
        release.artifacts.find((a) => a.kind === kind && (a.target === "any" || target === "any"));
      if (!artifact) return send(404, { code: "CLOUD_RECORD_NOT_FOUND" });
      /** @type {Record<string, unknown>} */
      const info = {
        version: release.version,
        sizeBytes: artifact.bytes.length,
        url: artifactUrl(release, artifact),
        sha256: artifact.sha256,
        signature: artifact.signature,
      };
      if (release.installSteps !== undefined) info.installSteps = release.installSteps;
      return send(200, info);
    }

    if (m === "POST" && p === "/me/machines/heartbeat") {
      if (typeof body.customerCompanyBranchId !== "string" || !user.branches.includes(body.customerCompanyBranchId))
        return send(404, { code: "CLOUD_RECORD_NOT_FOUND" });
      return send(204);
    }

    return send(404, { code: "CLOUD_ROUTE_NOT_FOUND" });
  }

  /** @param {http.IncomingMessage} req */
  function bearerUser(req) {
    const h = req.headers.authorization;
    if (typeof h !== "string" || !h.startsWith("Bearer ")) return null;
    const held = accessTokens.get(h.slice("Bearer ".length));
    if (!held || held.expiresAt <= Date.now()) return null;
    return users.get(held.userId) ?? null;
  }

  /** @param {User} user */
  function catalogOf(user) {
    return user.branches
      .map((id) => branches.get(id))
      .filter((b) => b !== undefined)
      .map((b) => ({
        branch: { customerCompanyBranchId: b.customerCompanyBranchId, name: b.name },
        items: b.items.map((item) => {
          const delivery = item.delivery ?? "managed";
          const latest = [...releases.values()]
            .filter((r) => r.platform === item.platform && (!r.branches || r.branches.includes(b.customerCompanyBranchId)))
            .filter((r) => r.artifacts.some((a) => a.kind === (delivery === "download" ? "apk" : "bundle")))
            .sort((x, y) => compareVersions(x.version, y.version))
            .at(-1);
          return {
            platform: item.platform,
            displayName: item.displayName ?? null,
            delivery,
            latestVersion: item.latestVersion !== undefined ? item.latestVersion : (latest?.version ?? null),
            releaseId: item.releaseId !== undefined ? item.releaseId : (latest?.id ?? null),
            notes: item.notes !== undefined ? item.notes : (latest?.notes ?? null),
          };
        }),
      }));
  }

  /**
   * @param {string} target @param {string} current
   * @param {(status: number, body?: unknown) => void} send
   */
  function launcherUpdateAnswer(target, current, send) {
    // Any target gets the one update: the flat shape names none, the other keys it by the publisher's target.
    if (!launcherUpdate || compareVersions(launcherUpdate.version, current) <= 0) return send(204);
    const where = { url: `${url}/files/launcher/${launcherUpdate.fileName}`, signature: launcherUpdate.signature };
    const head = { version: launcherUpdate.version, notes: launcherUpdate.notes, pub_date: launcherUpdate.pub_date };
    if (launcherUpdate.shape === "platforms") return send(200, { ...head, platforms: { [launcherUpdate.target]: where } });
    return send(200, { ...head, ...where });
  }

  /**
   * @param {http.IncomingMessage} req @param {string} p
   * @param {(status: number, body?: unknown, headers?: Record<string,string>) => void} send
   */
  function serveFile(req, p, send) {
    const bytes = files.get(p);
    if (!bytes) return send(404, { code: "CLOUD_RECORD_NOT_FOUND" });
    const range = /^bytes=(\d+)-(\d*)$/.exec(String(req.headers.range ?? ""));
    if (range) {
      const start = Number(range[1]);
      const end = range[2] ? Math.min(Number(range[2]), bytes.length - 1) : bytes.length - 1;
      if (start >= bytes.length) return send(416, undefined, { "content-range": `bytes */${bytes.length}` });
      return send(206, bytes.subarray(start, end + 1), {
        "content-type": "application/octet-stream",
        "content-range": `bytes ${start}-${end}/${bytes.length}`,
        "accept-ranges": "bytes",
      });
    }
    return send(200, bytes, { "content-type": "application/octet-stream", "accept-ranges": "bytes" });
  }

  /** @param {string} text  an envelope: its first line is a JSON header that may carry event_id */
  function envelopeEventId(text) {
    try {
      return JSON.parse(text.split("\n")[0]).event_id ?? crypto.randomUUID().replaceAll("-", "");
    } catch {
      return crypto.randomUUID().replaceAll("-", "");
    }
  }

  /**
   * The error reports received: each envelope's items, parsed.
   * @returns {{header: any, items: {header: any, payload: any}[]}[]}
   */
  function envelopes() {
    return requests({ method: "POST", path: "/api/*" }).map((e) => {
      const lines = e.body.split("\n");
      const parse = (/** @type {string} */ l) => {
        try {
          return JSON.parse(l);
        } catch {
          return l;
        }
      };
      const items = [];
      for (let i = 1; i + 1 < lines.length; i += 2) items.push({ header: parse(lines[i]), payload: parse(lines[i + 1]) });
      return { header: parse(lines[0]), items };
    });
  }

  /**
   * @param {http.IncomingMessage} req @param {http.ServerResponse} res
   * @param {string} op @param {URL} u @param {Buffer} raw
   */
  function control(req, res, op, u, raw) {
    const answer = (/** @type {number} */ status, /** @type {unknown} */ body) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body ?? null));
    };
    /** @type {any} */
    let a = {};
    try {
      a = raw.length ? JSON.parse(raw.toString("utf8")) : {};
    } catch {
      return answer(400, { error: "corpo não é JSON" });
    }
    try {
      if (req.method === "GET" && op === "log") {
        const since = Number(u.searchParams.get("since") ?? 0);
        return answer(200, log.filter((e) => e.seq > since));
      }
      if (req.method === "GET" && op === "state") return answer(200, state());
      if (req.method === "GET" && op === "envelopes") return answer(200, envelopes());
      if (req.method === "DELETE" && op === "log") return answer(200, clearLog());
      if (req.method !== "POST") return answer(405, { error: "método" });
      switch (op) {
        case "reset":
          return answer(200, reset());
        case "users":
          return answer(200, addUser(a));
        case "branches":
          return answer(200, addBranch(a));
        case "catalog":
          return answer(200, setCatalog(a.branchId, a.items));
        case "releases":
          return answer(
            200,
            publishRelease({ ...a, bytes: a.bytesBase64 ? Buffer.from(a.bytesBase64, "base64") : undefined }),
          );
        case "launcher-update":
          return answer(
            200,
            a.withdraw ? withdrawLauncherUpdate() : publishLauncherUpdate({ ...a, bytes: a.bytesBase64 ? Buffer.from(a.bytesBase64, "base64") : undefined }),
          );
        case "script":
          return answer(200, { id: script(a) });
        case "unscript":
          return answer(200, unscript(a.id));
        case "otp-code":
          return answer(200, setOtpCode(a.code ?? null));
        case "expire-access-tokens":
          return answer(200, expireAccessTokens());
        case "revoke-refresh-tokens":
          return answer(200, revokeRefreshTokens());
        case "minimum-launcher-version":
          return answer(200, setMinimumLauncherVersion(a.version ?? null));
        case "access-token-ttl":
          return answer(200, setAccessTokenTtl(Number(a.ms)));
        case "issue-tokens":
          return answer(200, issueTokens(a.userId));
        default:
          return answer(404, { error: `operação desconhecida: ${op}` });
      }
    } catch (e) {
      return answer(400, { error: String(e instanceof Error ? e.message : e) });
    }
  }

  async function close() {
    for (const w of [...waiters]) waiters.delete(w);
    await new Promise((resolve) => {
      server.close(() => resolve(undefined));
      for (const s of sockets) s.destroy();
    });
  }

  return {
    url,
    /** The release key line, as VEXLO_RELEASE_PUBLIC_KEY takes it. */
    releasePublicKey: releaseKey.publicKey,
    /** base64 of the whole update public-key file, as VEXLO_UPDATE_PUBLIC_KEY takes it. */
    updatePublicKey: updateKey.publicKeyFileBase64,
    releaseKey,
    updateKey,
    addUser,
    addBranch,
    setCatalog,
    publishRelease,
    publishLauncherUpdate,
    withdrawLauncherUpdate,
    script,
    unscript,
    expireAccessTokens,
    revokeRefreshTokens,
    setOtpCode,
    setMinimumLauncherVersion,
    setAccessTokenTtl,
    issueTokens,
    requests,
    waitForRequest,
    envelopes,
    clearLog,
    reset,
    state,
    get sentCodes() {
      return sentCodes;
    },
    /** The code last sent to a destination (as typed), or undefined. */
    lastCodeFor(/** @type {string} */ destination) {
      return sentCodes.filter((s) => s.destination === destination.trim()).at(-1)?.code;
    },
    close,
  };
}

/** @typedef {Awaited<ReturnType<typeof startFakeCloud>>} FakeCloud */

// The demo's app releases check their health after the start: the connector's
// through its own API (the launcher finds it through local-api.json, whatever the
// address says), a web app's on the port it listens on.
const demoSteps = (/** @type {string} */ platform, /** @type {number} */ healthTimeoutMs) => [
  { kind: "stop", service: platform },
  { kind: "archive" },
  { kind: "extract" },
  { kind: "swap" },
  { kind: "start", service: platform },
  { kind: "healthcheck", url: "http://127.0.0.1/health", timeout_ms: healthTimeoutMs },
];

/**
 * A demo account: one user reachable by e-mail and WhatsApp, two branches and
 * a few releases (the connector, the Node runtime, the store server, a web
 * app, an Android app). Releases that need the fake app program are left out,
 * with a note, when it is not built.
 * @param {FakeCloud} cloud
 * @param {(line: string) => void} [say]
 */
export function seedDemo(cloud, say = () => {}) {
  const user = cloud.addUser({ email: "demo@vexlo.test", whatsapp: "+55 11 91234-5678", name: "Loja Demo" });
  const publish = demoPublisher(cloud, say);
  publish({
    platform: "vexlo-connect",
    version: "1.0.0",
    template: "connect",
    notes: "Primeira versão do Connect.",
    installSteps: demoSteps("vexlo-connect", 15000),
  });
  publish({ platform: "vexlo-node", version: "20.11.1", template: "node-runtime" });
  publish({ platform: "vexlo-edge", version: "2.3.0", template: "node-app", notes: "Servidor da loja 2.3.0\n\n- Mais rápido." });
  publish({
    platform: "vexlo-frontman",
    version: "1.8.0",
    template: "node-app",
    notes: "Plataforma 1.8.0",
    installSteps: demoSteps("vexlo-frontman", 15000),
  });
  publish({ platform: "vexlo-kitchen", version: "3.1.0", template: "apk", notes: "App da cozinha 3.1.0" });
  cloud.addBranch({
    name: "Filial Centro",
    users: [user.id],
    items: [
      { platform: "vexlo-edge", delivery: "managed" },
      { platform: "vexlo-frontman", delivery: "managed" },
      { platform: "vexlo-connect", delivery: "managed" },
      { platform: "vexlo-node", delivery: "managed" },
      { platform: "vexlo-kitchen", delivery: "download" },
    ],
  });
  cloud.addBranch({
    name: "Filial Norte",
    users: [user.id],
    items: [
      { platform: "vexlo-connect", delivery: "managed" },
      { platform: "vexlo-kitchen", delivery: "download" },
    ],
  });
  return user;
}

/**
 * The demo's next versions, for a machine that has the first ones: the
 * connector's 1.1.0, which the launcher applies by itself once the connector
 * is free, and the web app's 1.9.0, whose health check fails, so its update is
 * rolled back to 1.8.0.
 * @param {FakeCloud} cloud
 * @param {(line: string) => void} [say]
 */
export function publishDemoUpdates(cloud, say = () => {}) {
  const publish = demoPublisher(cloud, say);
  publish({
    platform: "vexlo-connect",
    version: "1.1.0",
    template: "connect",
    notes: "Connect 1.1.0: aplicada sozinha pelo launcher.",
    installSteps: demoSteps("vexlo-connect", 15000),
  });
  publish({
    platform: "vexlo-frontman",
    version: "1.9.0",
    template: "node-app",
    notes: "Plataforma 1.9.0 (não passa no teste de saúde: a atualização é desfeita)",
    env: { FAKE_APP_HEALTH_STATUS: "503" },
    installSteps: demoSteps("vexlo-frontman", 5000),
  });
}

/** @param {FakeCloud} cloud @param {(line: string) => void} say */
function demoPublisher(cloud, say) {
  return (/** @type {Parameters<FakeCloud["publishRelease"]>[0]} */ r) => {
    try {
      return cloud.publishRelease(r);
    } catch (e) {
      say(`release ${r.platform} ${r.version} não publicada: ${e instanceof Error ? e.message : e}`);
      return null;
    }
  };
}

async function main() {
  const args = process.argv.slice(2);
  const opt = (/** @type {string} */ name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const cloud = await startFakeCloud({
    port: Number(opt("--port") ?? 8787),
    origin: opt("--origin"),
    onCodeSent: (s) => console.log(`código para ${s.destination} (${s.type}): ${s.code}`),
  });
  const user = seedDemo(cloud, (line) => console.log(line));
  console.log(`nuvem falsa em ${cloud.url}`);
  console.log(`conta de demonstração: ${user.email} ou WhatsApp ${user.whatsapp}`);
  console.log(`VEXLO_CLOUD_BASE_URL=${cloud.url}`);
  console.log(`VITE_CLOUD_BASE_URL=${cloud.url}`);
  console.log(`VEXLO_RELEASE_PUBLIC_KEY=${cloud.releasePublicKey}`);
  console.log(`VEXLO_UPDATE_PUBLIC_KEY=${cloud.updatePublicKey}`);
  console.log(`controle: GET ${cloud.url}/__control/log, POST ${cloud.url}/__control/<operação>`);
  const stop = () => void cloud.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
