// Puts a machine in a known state before the page loads: real releases of the
// fake cloud installed through the real command layer, as the page's install
// flow would.
import type { FakeCloud } from "../../../tests/fake-cloud/server.js";
import type { CommandHost } from "./commandHost";

type PublishedRelease = ReturnType<FakeCloud["publishRelease"]>;

export interface InstallOutcome {
  status: string;
  failedStep: string | null;
  error: string | null;
  backupId: string | null;
  recovery: string[];
}

function bundleOf(release: PublishedRelease, target = "any") {
  const artifact =
    release.artifacts.find((a) => a.kind === "bundle" && a.target === target) ?? release.artifacts.find((a) => a.kind === "bundle");
  if (!artifact) throw new Error(`release ${release.platform} ${release.version} has no bundle`);
  return artifact;
}

// Installs a runtime release (vexlo-node) with install_runtime.
export async function installRuntime(host: CommandHost, release: PublishedRelease): Promise<void> {
  const a = bundleOf(release, "linux-x64");
  await host.invoke("install_runtime", {
    platform: release.platform,
    request: { version: release.version, releaseId: release.id, url: a.url, sha256: a.sha256, signature: a.signature },
  });
}

// Installs an app release with install_release (its steps start the app unless
// told otherwise); fails unless the outcome is "succeeded".
export async function installApp(
  host: CommandHost,
  release: PublishedRelease,
  { fromVersion, steps }: { fromVersion?: string; steps?: unknown[] } = {},
): Promise<InstallOutcome> {
  const a = bundleOf(release);
  const request: Record<string, unknown> = { app: release.platform };
  if (fromVersion) request.fromVersion = fromVersion;
  Object.assign(request, {
    toVersion: release.version,
    steps: steps ?? release.installSteps ?? [],
    releaseId: release.id,
    url: a.url,
    sha256: a.sha256,
    signature: a.signature,
  });
  const outcome = await host.invoke<InstallOutcome>("install_release", { request });
  if (outcome.status !== "succeeded") throw new Error(`install of ${release.platform} ${release.version}: ${JSON.stringify(outcome)}`);
  return outcome;
}
