import * as Sentry from "@sentry/browser";
import { describe, expect, it } from "vitest";
import { initErrorReporting, startErrorReporting } from "./errorReporting";
import { scrubBeforeSend } from "./errorReportingClient";
import { MAX_REPORT_TEXT, scrubReportText, scrubSecrets } from "./scrubSecrets";

const HEX64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The same rows as the launcher's crash-report scrubber table
// (tests/core/test_secret_scrub.cpp): both sides must filter the same shapes
// the same way.
const SHAPES: [string, string][] = [
  // Key and value, however quoted.
  ["password='hunter2' port=5432", "password='[Filtered]' port=5432"],
  ['conectar com {"password":"hunter2"}', 'conectar com {"password":"[Filtered]"}'],
  ['{"accessToken":"a.b.c","refreshToken":"r-1"}', '{"accessToken":"[Filtered]","refreshToken":"[Filtered]"}'],
  ["PGPASSWORD=Xy9!pw psql", "PGPASSWORD=[Filtered] psql"],
  // Keys written with JSON escapes, and JSON inside a JSON text.
  [String.raw`{"\u0070assword":"x"}`, String.raw`{"\u0070assword":"[Filtered]"}`],
  [String.raw`{\"password\":\"x\"}`, String.raw`{\"password\":\"[Filtered]\"}`],
  [String.raw`{\"password\":\"a\\\"b\",\"port\":5432}`, String.raw`{\"password\":\"[Filtered]\",\"port\":5432}`],
  // Lists under a secret's name.
  ['{"passwords":["a","b"]}', '{"passwords":["[Filtered]","[Filtered]"]}'],
  // Values with spaces, and a value on the line after its key.
  ["password: correct horse battery\nport: 5432", "password: [Filtered]\nport: 5432"],
  ["password = correct horse battery", "password = [Filtered]"],
  ["password:\n  hunter2\nport: 5432", "password:\n  [Filtered]\nport: 5432"],
  // Short names: pass, pin and names ending in them.
  ['{"pass":"x"}', '{"pass":"[Filtered]"}'],
  ["ADMIN_PIN=482913", "ADMIN_PIN=[Filtered]"],
  ["export DB_PASS=hunter2", "export DB_PASS=[Filtered]"],
  // An "=" written as "%3D" in an address.
  ["?password%3Dx", "?password%3D[Filtered]"],
  ["GET /entrar?volta=%2Fpainel%3Fpassword%3Dx", "GET /entrar?volta=%2Fpainel%3Fpassword%3D[Filtered]"],
  // Braced ODBC values, "}}" being a "}" of the value.
  [
    "Driver={ODBC Driver 18};Server=h;UID=sa;PWD={p;w}}d};Encrypt=yes",
    "Driver={ODBC Driver 18};Server=h;UID=sa;PWD={[Filtered]};Encrypt=yes",
  ],
  // A user and password given to curl.
  ["curl -u admin:pw https://h/x", "curl -u [Filtered] https://h/x"],
  ["curl --user=admin:pw https://h/x", "curl --user=[Filtered] https://h/x"],
  // SQL and prose.
  ["ALTER ROLE vexlo WITH LOGIN PASSWORD 'Xy9!pw'", "ALTER ROLE vexlo WITH LOGIN PASSWORD '[Filtered]'"],
  ['CREATE USER app PASSWORD "s3cr3t";', 'CREATE USER app PASSWORD "[Filtered]";'],
  ["a senha é hunter2, tente de novo", "a senha é [Filtered], tente de novo"],
  ["senha hunter2 recusada", "senha [Filtered] recusada"],
  ["a senha do banco é Xy9pw.", "a senha do banco é [Filtered]."],
  ["the password is hunter2", "the password is [Filtered]"],
  ["senha do administrador: 482913", "senha do administrador: [Filtered]"],
  ["Senha inicial do admin é 482913", "Senha inicial do admin é [Filtered]"],
  ["token inválido: abcdef123456", "token inválido: [Filtered]"],
  ["password -> x", "password -> [Filtered]"],
  // One-time codes and PINs.
  ['{"phone":"+5511912345678","code":"482913"}', '{"phone":"+5511912345678","code":"[Filtered]"}'],
  ["otp=482913&next=/", "otp=[Filtered]&next=/"],
  ["pin: 4829", "pin: [Filtered]"],
  ['{"verificationCode": "482913"}', '{"verificationCode": "[Filtered]"}'],
  // Names ending in KEY.
  ["MAPS_API_KEY=AIzaSyA1b2C3d4", "MAPS_API_KEY=[Filtered]"],
  ["ENCRYPTION_KEY=abc123 DEBUG=1", "ENCRYPTION_KEY=[Filtered] DEBUG=1"],
  ['{"privateKey":"MC4CAQ"}', '{"privateKey":"[Filtered]"}'],
  ["x-api-key: 0a1b2c3d", "x-api-key: [Filtered]"],
  // Cookies.
  ["Cookie: vexlo_session=abc123; theme=dark\nHost: x", "Cookie: [Filtered]\nHost: x"],
  ["Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: [Filtered]"],
  // PEM blocks.
  [
    "chave lida: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA\n-----END OPENSSH PRIVATE KEY-----\nfim",
    "chave lida: [Filtered]\nfim",
  ],
  ["-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA cortado", "[Filtered]"],
  // Presigned addresses.
  [
    "https://b.s3.amazonaws.com/app.apk?X-Amz-Credential=AKIAEXAMPLE%2F20261217&X-Amz-Signature=0a1b2c&X-Amz-Expires=300",
    "https://b.s3.amazonaws.com/app.apk?X-Amz-Credential=[Filtered]&X-Amz-Signature=[Filtered]&X-Amz-Expires=300",
  ],
  [
    "https://c.blob.core.windows.net/a.apk?sv=2022-11-02&se=2026&sig=AbC%2Bd%3D",
    "https://c.blob.core.windows.net/a.apk?sv=2022-11-02&se=2026&sig=[Filtered]",
  ],
  [
    "https://storage.googleapis.com/b/a.apk?X-Goog-Signature=0a1b2c3d4e",
    "https://storage.googleapis.com/b/a.apk?X-Goog-Signature=[Filtered]",
  ],
  // Bare hex secrets and tokens of the services that mark theirs.
  [`chave do app ${HEX64} recusada`, "chave do app [Filtered] recusada"],
  [`"${HEX64}${HEX64}"`, '"[Filtered]"'],
  ["falhou com ghp_16C7e42F292c6912E7710c838347Ae178B4a", "falhou com [Filtered]"],
  ["sk_live_4eC39HqLyjWDarjtT1zdp7dc recusada", "[Filtered] recusada"],
  // URL passwords holding "@" or "/", and URLs escaped in JSON.
  ["postgres://vexlo:p@ss/w0rd@127.0.0.1:5432/vexlo", "postgres://[Filtered]@127.0.0.1:5432/vexlo"],
  ["https://ana:a@b@cdn.example.com/x.zip falhou", "https://[Filtered]@cdn.example.com/x.zip falhou"],
  ["https://ana:1234@cdn.example.com/x.zip", "https://[Filtered]@cdn.example.com/x.zip"],
  ["https://deploy-token@git.example.com/r.git", "https://[Filtered]@git.example.com/r.git"],
  [String.raw`{"url":"postgres:\/\/u:pw@h\/db"}`, String.raw`{"url":"postgres:\/\/[Filtered]@h\/db"}`],
  // Tokens.
  ["Authorization: Bearer abcDEF123456", "Authorization: Bearer [Filtered]"],
  ["Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [Filtered]"],
  ["token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "token [Filtered]"],
  ["jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sgn-_x", "jwt [Filtered]"],
];

// The same texts the launcher's table keeps as they are.
const STAYS = [
  "https://cdn.example.com:8443/a.zip",
  "https://medium.com/@ana/post",
  "senha inválida para vexlo",
  'password authentication failed for user "vexlo"',
  "a senha do admin foi alterada",
  "errorCode: 404",
  "sha256 curto: 9f86d081884c7d65",
  "passo extract falhou: download respondeu 404 Not Found",
  "estado não registrado: N5vexlo11MaintenanceE",
  "Falha de rede GET /auth/me",
  "a senha é inválida",
  "password:\nport: 5432",
  "git push -u origin main",
  "npm_config_cache=/tmp/npm",
  "bypass=1 passagem: 3",
  String.raw`http:\/\/h:8080\/a`,
  "",
];

const repeatedTo = (unit: string, size: number) => unit.repeat(Math.ceil(size / unit.length));

describe("scrubSecrets", () => {
  it.each(SHAPES)("%s", (input, want) => expect(scrubSecrets(input)).toBe(want));

  it.each(STAYS)("keeps %j", (text) => expect(scrubSecrets(text)).toBe(text));

  it("scrubs a megabyte whole, however it is shaped", () => {
    const mb = 1 << 20;
    // Compared as booleans: a megabyte in a failure message helps nobody.
    expect(scrubSecrets(`{"password":"${"x".repeat(mb)}`) === '{"password":"[Filtered]').toBe(true);
    expect(scrubSecrets("z".repeat(mb)) === "z".repeat(mb)).toBe(true);
    expect(scrubSecrets("a".repeat(mb))).toBe("[Filtered]");
    expect(scrubSecrets("a://a:".repeat(mb / 6)).length).toBeGreaterThan(0);
  });

  // Shapes that look ahead a little: each must stay a bounded look (the
  // launcher's benchmark keeps the speed; here they must simply end).
  it.each([
    ["prose without a value", repeatedTo("senha do admin ", 1 << 20)],
    ["keys without values", repeatedTo("password:\n", 1 << 20)],
    ["one long escaped key", repeatedTo("\\u0070", 1 << 20)],
    ["an unclosed list", "passwords:" + "[".repeat(1 << 20)],
    ["an unclosed escaped quote", 'password:\\"' + "\\".repeat(1 << 20)],
    ["an unclosed braced value", "PWD={" + "}}".repeat(1 << 19)],
    ["escaped URL after escaped URL", repeatedTo("a:\\/\\/a:", 1 << 20)],
    ["user flags without values", repeatedTo("-u ", 1 << 20)],
    ["token prefixes without tokens", repeatedTo("ghp_", 1 << 20)],
    ["joining words without values", repeatedTo("token inválido: ", 1 << 20)],
  ])("scrubs %s whole", (_name, text) => {
    expect(scrubSecrets(text).length).toBeGreaterThan(0);
  });

  // A secret that crosses the bound is scrubbed before the cut, while its
  // whole shape can still be seen.
  it.each([
    { beforeBound: 20, secret: "postgres://u:S3cr3tPassw0rd@h/db", leak: "S3cr" },
    {
      beforeBound: 40,
      secret: "recebido eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFuYSJ9.c2lnbmF0dXJl",
      leak: "eyJ",
    },
    { beforeBound: 20, secret: `chave ${HEX64}`, leak: HEX64.slice(0, 10) },
  ])("scrubs $secret before the cut", ({ beforeBound, secret, leak }) => {
    const head = repeatedTo("linha de log; ", MAX_REPORT_TEXT).slice(0, MAX_REPORT_TEXT - beforeBound);
    const got = scrubReportText(`${head}${secret} ${repeatedTo("e segue; ", 1024)}`);
    expect(got.endsWith("… [cortado]")).toBe(true);
    expect(got.includes(leak)).toBe(false);
    expect(got.length).toBeLessThanOrEqual(MAX_REPORT_TEXT + 16);
  });

  it("cuts a report text to its bound", () => {
    const got = scrubReportText("password=hunter2hunter2 ".repeat(MAX_REPORT_TEXT));
    expect(got.endsWith("… [cortado]")).toBe(true);
    expect(got).not.toContain("hunter");
    expect(got.length).toBeLessThanOrEqual(MAX_REPORT_TEXT + 16);
  });
});

describe("before-send hook", () => {
  it("scrubs every text of an event", () => {
    const event = {
      message: "Falha de rede POST /auth/verify code=482913",
      exception: { values: [{ type: "Error", value: "login: senha hunter2 recusada" }] },
      breadcrumbs: [{ category: "fetch", data: { url: "https://api.test/x?token=abc&y=1", status_code: 401 } }],
      request: { url: "https://ana:pw@api.test/", headers: { Authorization: "Bearer abcDEF123456" } },
      extra: { session: { refreshToken: "r-1" } },
    };
    expect(scrubBeforeSend(event)).toEqual({
      message: "Falha de rede POST /auth/verify code=[Filtered]",
      exception: { values: [{ type: "Error", value: "login: senha [Filtered] recusada" }] },
      breadcrumbs: [{ category: "fetch", data: { url: "https://api.test/x?token=[Filtered]&y=1", status_code: 401 } }],
      request: { url: "https://[Filtered]@api.test/", headers: { Authorization: "[Filtered]" } },
      extra: { session: { refreshToken: "[Filtered]" } },
    });
  });

  it("filters a list or number held under a secret's name, item by item", () => {
    const event = { extra: { passwords: ["a", ["b"]], pin: 482913, tokens: { github: "t" }, count: 2 } };
    expect(scrubBeforeSend(event)).toEqual({
      extra: { passwords: ["[Filtered]", ["[Filtered]"]], pin: "[Filtered]", tokens: { github: "t" }, count: 2 },
    });
  });

  it("filters what lies past the depth bound instead of passing it", () => {
    let deep: unknown = { note: "senha hunter2", list: ["password=hunter2"] };
    for (let i = 0; i < 20; i += 1) deep = { next: deep };
    const sent = JSON.stringify(scrubBeforeSend({ extra: { deep } }));
    expect(sent).not.toContain("hunter2");
    expect(sent).toContain("[Filtered]");
  });

  it("is the hook of the started client", async () => {
    initErrorReporting(true, { baseUrl: "http://127.0.0.1:9", environment: "staging" });
    await startErrorReporting();
    expect(Sentry.getClient()?.getOptions().beforeSend).toBe(scrubBeforeSend);
  });
});
