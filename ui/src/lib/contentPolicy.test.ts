import { describe, expect, it } from "vitest";
import { contentSecurityPolicy, DEFAULT_CLOUD_BASE_URL } from "./contentPolicy";
import { cloudBaseUrl } from "./settings";

describe("contentSecurityPolicy", () => {
  it.each([
    {
      name: "the shipped cloud",
      cloud: DEFAULT_CLOUD_BASE_URL,
      connect: "connect-src 'self' https://api.vexlo.com.br",
    },
    {
      name: "a loopback cloud with a path keeps only its origin",
      cloud: "http://127.0.0.1:47613/api/",
      connect: "connect-src 'self' http://127.0.0.1:47613",
    },
    { name: "no cloud named: the shipped one", cloud: " ", connect: "connect-src 'self' https://api.vexlo.com.br" },
    { name: "an address that does not parse adds nothing", cloud: "not a url", connect: "connect-src 'self';" },
  ])("$name", ({ cloud, connect }) => {
    const policy = contentSecurityPolicy(cloud, ["sha256-abc="]);
    expect(policy.startsWith("default-src 'self'; ")).toBe(true);
    expect(`${policy};`).toContain(connect.endsWith(";") ? connect : `${connect};`);
    expect(policy).toContain("style-src 'self' 'sha256-abc='");
    expect(policy).toContain("frame-src 'none'");
    expect(policy).toContain("object-src 'none'");
    // No <base> may move the page's relative addresses, and no form may post anywhere.
    expect(policy).toContain("base-uri 'none'");
    expect(policy).toContain("form-action 'none'");
    expect(policy).not.toMatch(/unsafe|\*/);
  });

  it("names the cloud the page itself uses", () => {
    expect(contentSecurityPolicy(cloudBaseUrl)).toContain(`connect-src 'self' ${new URL(cloudBaseUrl).origin}`);
  });
});
