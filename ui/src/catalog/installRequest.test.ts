import { describe, expect, it } from "vitest";
import { buildInstallRequest, buildRuntimeRequest } from "./installRequest";

const info = {
  version: "1.3.0",
  sizeBytes: 1234,
  url: "https://cdn/x.tar.gz",
  sha256: "ab".repeat(32),
  signature: "untrusted comment: x\nRWQ...",
};

describe("install request", () => {
  it.each([
    [
      "not installed: no fromVersion, no steps given",
      { platform: "vexlo-edge", releaseId: "r1" },
      info,
      ["app", "toVersion", "steps", "releaseId", "url", "sha256", "signature"],
      { app: "vexlo-edge", toVersion: "1.3.0", steps: [] },
    ],
    [
      "installed: fromVersion after app, steps as given",
      { platform: "vexlo-edge", releaseId: "r1", installedVersion: "1.2.0" },
      { ...info, installSteps: [{ kind: "stop" }] },
      ["app", "fromVersion", "toVersion", "steps", "releaseId", "url", "sha256", "signature"],
      { fromVersion: "1.2.0", steps: [{ kind: "stop" }] },
    ],
  ])("%s", (_name, item, download, keys, some) => {
    const request = buildInstallRequest(item, download);
    expect(Object.keys(request)).toEqual(keys);
    expect(request).toMatchObject({ ...some, releaseId: "r1", url: info.url, sha256: info.sha256, signature: info.signature });
    expect(JSON.stringify(request).indexOf('"app"')).toBe(1);
  });

  it("runtime request keys in order", () => {
    const request = buildRuntimeRequest({ platform: "vexlo-node", releaseId: "r9" }, info);
    expect(Object.keys(request)).toEqual(["version", "releaseId", "url", "sha256", "signature"]);
    expect(request.releaseId).toBe("r9");
  });
});
