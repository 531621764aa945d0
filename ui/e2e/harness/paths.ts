// Where the browser tests find the C++ build, the page they build and the
// place their screenshots go.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const repoDir = path.resolve(uiDir, "..");
export const distDir = path.join(uiDir, "dist-e2e");

// The C++ build whose command host and fake app the tests run: VEXLO_BUILD_DIR, else <repo>/build.
export function buildDir(): string {
  return process.env.VEXLO_BUILD_DIR ? path.resolve(process.env.VEXLO_BUILD_DIR) : path.join(repoDir, "build");
}

export function commandHostProgram(): string {
  const candidates = [path.join(buildDir(), "vexlo-command-host"), path.join(buildDir(), "src", "command_host", "vexlo-command-host")];
  const found = candidates.find((c) => fs.existsSync(c));
  if (!found) throw new Error(`vexlo-command-host not found under ${buildDir()} (build the C++ project or set VEXLO_BUILD_DIR)`);
  return found;
}

// Screenshots land in <repo>/build/tests/test-output/ui even when the C++ build
// used is another one (it may be read-only); VEXLO_TEST_OUTPUT_DIR overrides.
export function screenshotDir(): string {
  return process.env.VEXLO_TEST_OUTPUT_DIR
    ? path.resolve(process.env.VEXLO_TEST_OUTPUT_DIR)
    : path.join(repoDir, "build", "tests", "test-output", "ui");
}

export const chromiumPath = process.env.VEXLO_CHROMIUM ?? "/usr/bin/chromium";
