import { describe, expect, it } from "vitest";
import { buildDsn, initErrorReporting, isErrorReportingOn } from "./errorReporting";

const KEY = "7fb04e19ac5d62e83b9a0f4c17de5b26";

describe("buildDsn", () => {
  it.each([
    { base: "https://api.vexlo.com.br", want: `https://${KEY}@api.vexlo.com.br/9` },
    { base: "https://api.vexlo.com.br/", want: `https://${KEY}@api.vexlo.com.br/9` },
    { base: "https://cloud.example/sentry/", want: `https://${KEY}@cloud.example/sentry/9` },
    { base: "https://cloud.example/a/b?x=1#frag", want: `https://${KEY}@cloud.example/a/b/9` },
    { base: "https://someone:secret@cloud.example:8443", want: `https://${KEY}@cloud.example:8443/9` },
    { base: "http://127.0.0.1:4010", want: `http://${KEY}@127.0.0.1:4010/9` },
    { base: "not an address", want: null },
    { base: "", want: null },
  ])("$base", ({ base, want }) => expect(buildDsn(base)).toBe(want));
});

describe("initErrorReporting", () => {
  // Order matters: reporting, once started, stays on for the page's life.
  it.each([
    { enabled: false, baseUrl: "https://api.vexlo.com.br", environment: "production" },
    { enabled: true, baseUrl: "nada", environment: "production" },
    { enabled: true, baseUrl: "https://api.vexlo.com.br", environment: "development" },
    { enabled: true, baseUrl: "https://api.vexlo.com.br", environment: "" },
  ])("stays off: enabled $enabled, $baseUrl, environment '$environment'", ({ enabled, baseUrl, environment }) => {
    expect(initErrorReporting(enabled, { baseUrl, environment })).toBe(false);
    expect(initErrorReporting(enabled, { baseUrl, environment })).toBe(false);
    expect(isErrorReportingOn()).toBe(false);
  });

  it("starts once for staging, then answers true without starting again", () => {
    expect(initErrorReporting(true, { baseUrl: "http://127.0.0.1:9", environment: "staging" })).toBe(true);
    expect(isErrorReportingOn()).toBe(true);
    expect(initErrorReporting(false, { baseUrl: "nada", environment: "development" })).toBe(true);
  });
});
