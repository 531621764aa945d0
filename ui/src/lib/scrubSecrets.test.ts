import * as Sentry from "@sentry/browser";
import { describe, expect, it } from "vitest";
import { initErrorReporting, scrubBeforeSend, startErrorReporting } from "./errorReporting";
import { MAX_REPORT_TEXT, scrubReportText, scrubSecrets } from "./scrubSecrets";

const HEX64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

describe("scrubSecrets", () => {
  it.each([
    // Key and value, however quoted.
    ["password='hunter2' port=5432", "password='[Filtered]' port=5432"],
    ['conectar com {"password":"hunter2"}', 'conectar com {"password":"[Filtered]"}'],
    ['{"accessToken":"a.b.c","refreshToken":"r-1"}', '{"accessToken":"[Filtered]","refreshToken":"[Filtered]"}'],
    // SQL and prose.
    ["ALTER ROLE vexlo WITH LOGIN PASSWORD 'Xy9!pw'", "ALTER ROLE vexlo WITH LOGIN PASSWORD '[Filtered]'"],
    ["a senha é hunter2, tente de novo", "a senha é [Filtered], tente de novo"],
    ["senha hunter2 recusada", "senha [Filtered] recusada"],
    ["a senha do banco é Xy9pw.", "a senha do banco é [Filtered]."],
    // One-time codes and PINs.
    ['{"phone":"+5511912345678","code":"482913"}', '{"phone":"+5511912345678","code":"[Filtered]"}'],
    ["otp=482913&next=/", "otp=[Filtered]&next=/"],
    ["pin: 4829", "pin: [Filtered]"],
    // Names ending in KEY.
    ["MAPS_API_KEY=AIzaSyA1b2C3d4", "MAPS_API_KEY=[Filtered]"],
    ['{"privateKey":"MC4CAQ"}', '{"privateKey":"[Filtered]"}'],
    // Cookies.
    ["Cookie: vexlo_session=abc123; theme=dark\nHost: x", "Cookie: [Filtered]\nHost: x"],
    ["Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: [Filtered]"],
    // PEM blocks.
    [
      "chave lida: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----\nfim",
      "chave lida: [Filtered]\nfim",
    ],
    // Presigned addresses.
    [
      "https://b.s3.amazonaws.com/app.apk?X-Amz-Credential=AKIAEXAMPLE%2F20261217&X-Amz-Signature=0a1b2c&X-Amz-Expires=300",
      "https://b.s3.amazonaws.com/app.apk?X-Amz-Credential=[Filtered]&X-Amz-Signature=[Filtered]&X-Amz-Expires=300",
    ],
    [
      "https://c.blob.core.windows.net/a.apk?sv=2022-11-02&sig=AbC%2Bd%3D",
      "https://c.blob.core.windows.net/a.apk?sv=2022-11-02&sig=[Filtered]",
    ],
    // Bare hex secrets.
    [`chave do app ${HEX64} recusada`, "chave do app [Filtered] recusada"],
    // URL passwords holding "@" or "/".
    ["postgres://vexlo:p@ss/w0rd@127.0.0.1:5432/vexlo", "postgres://[Filtered]@127.0.0.1:5432/vexlo"],
    ["https://ana:a@b@cdn.example.com/x.zip falhou", "https://[Filtered]@cdn.example.com/x.zip falhou"],
    // Tokens.
    ["Authorization: Bearer abcDEF123456", "Authorization: Bearer [Filtered]"],
    ["jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sgn-_x", "jwt [Filtered]"],
    // What stays.
    ["https://cdn.example.com:8443/a.zip", "https://cdn.example.com:8443/a.zip"],
    ["https://medium.com/@ana/post", "https://medium.com/@ana/post"],
    ["senha inválida para vexlo", "senha inválida para vexlo"],
    ["Falha de rede GET /auth/me", "Falha de rede GET /auth/me"],
  ])("%s", (input, want) => expect(scrubSecrets(input)).toBe(want));

  it("scrubs a megabyte whole, however it is shaped", () => {
    const mb = 1 << 20;
    // Compared as booleans: a megabyte in a failure message helps nobody.
    expect(scrubSecrets(`{"password":"${"x".repeat(mb)}`) === '{"password":"[Filtered]').toBe(true);
    expect(scrubSecrets("z".repeat(mb)) === "z".repeat(mb)).toBe(true);
    expect(scrubSecrets("a".repeat(mb))).toBe("[Filtered]");
    expect(scrubSecrets("a://a:".repeat(mb / 6)).length).toBeGreaterThan(0);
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

  it("is the hook of the started client", async () => {
    initErrorReporting(true, { baseUrl: "http://127.0.0.1:9", environment: "staging" });
    await startErrorReporting();
    expect(Sentry.getClient()?.getOptions().beforeSend).toBe(scrubBeforeSend);
  });
});
