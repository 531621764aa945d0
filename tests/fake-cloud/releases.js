// Release archives for the fake cloud, packed with the system's tar and zip
// from small folders laid out the way the launcher installs and starts them.
// The programs inside are the fake app (build/tests/fake_app), copied into the
// archive, so an installed release runs without anything from the build.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

/** @typedef {Record<string, string | Buffer>} FileMap  relative path -> content */

/**
 * The fake app program of a C++ build: $VEXLO_FAKE_APP, else
 * <VEXLO_BUILD_DIR or <repo>/build>/tests/fake_app.
 * @returns {string}
 */
export function fakeAppProgram() {
  if (process.env.VEXLO_FAKE_APP) return process.env.VEXLO_FAKE_APP;
  const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
  const build = process.env.VEXLO_BUILD_DIR || path.join(repo, "build");
  return path.join(build, "tests", "fake_app");
}

function fakeAppBytes() {
  const program = fakeAppProgram();
  try {
    return fs.readFileSync(program);
  } catch {
    throw new Error(`fake cloud: the fake app program is missing at ${program} (build the C++ tests, or set VEXLO_BUILD_DIR)`);
  }
}

// Sources fake-app.env of the working folder, then runs the fake app shipped beside the script.
const RUN_FAKE_APP = 'd=$(dirname "$0")\nif [ -f ./fake-app.env ]; then set -a; . ./fake-app.env; set +a; fi\n';

// The connector tells the launcher where it listens in local-api.json of its own
// folder (<data root>/vexlo-connect, the data root found as the launcher finds it):
// without it the launcher asks port 5000, hears nothing and restarts the connector.
const PUBLISH_CONNECT_PORT = [
  'case "${LOCALAPPDATA:-}" in /*) root=$LOCALAPPDATA ;; *) case "${XDG_DATA_HOME:-}" in /*) root=$XDG_DATA_HOME ;; *) root=$HOME/.local/share ;; esac ;; esac',
  'mkdir -p "$root/vexlo-connect" && export FAKE_APP_LOCAL_API_FILE="$root/vexlo-connect/local-api.json"',
  "",
].join("\n");

/**
 * The files of a release of the given template.
 *  - "connect": the connector's program Vexlo.Connect (runs the fake app, which answers /health with
 *    the release's version and publishes its port in the connector folder's local-api.json),
 *    fake-app.env, VERSION
 *  - "node-app": an app the Node runtime starts as "node dist/main": dist/main.js, fake-app.env, VERSION
 *  - "node-runtime": bin/node, which runs the fake app for "dist/main" and the system's node otherwise
 *  - "apk": app-release.apk contents (a small ZIP-like blob; nothing installs it here)
 * @param {string} template
 * @param {string} version
 * @param {Record<string, string>} [env]  extra fake app variables for fake-app.env
 * @returns {FileMap}
 */
export function templateFiles(template, version, env = {}) {
  const envText = Object.entries({ FAKE_APP_PORT: "any", ...env })
    .map(([k, v]) => `${k}='${String(v).replaceAll("'", "'\\''")}'\n`)
    .join("");
  switch (template) {
    case "connect":
      return {
        "Vexlo.Connect": `#!/bin/sh\n${PUBLISH_CONNECT_PORT}${RUN_FAKE_APP}exec "$d/bin/fake_app" "$@"\n`,
        "bin/fake_app": fakeAppBytes(),
        // Its /health names the release's version, as the real connector's does.
        "fake-app.env": `FAKE_APP_HEALTH='{"status":"ok","version":"${version}","busy":false}'\n${envText}`,
        VERSION: `${version}\n`,
      };
    case "node-app":
      return {
        "dist/main.js": `// app ${version}\n`,
        "fake-app.env": envText,
        VERSION: `${version}\n`,
      };
    case "node-runtime":
      return {
        "bin/node": `#!/bin/sh\nif [ "$1" = dist/main ]; then\n${RUN_FAKE_APP}  exec "$d/fake_app" "$@"\nfi\nexec /usr/bin/node "$@"\n`,
        "bin/fake_app": fakeAppBytes(),
        VERSION: `${version}\n`,
      };
    case "apk":
      return { "AndroidManifest.xml": `<manifest versionName="${version}"/>\n` };
    default:
      throw new Error(`fake cloud: unknown release template ${template}`);
  }
}

/** @param {string} name @param {string | Buffer} data */
function isExecutable(name, data) {
  if (name.startsWith("bin/")) return true;
  const head = typeof data === "string" ? data.slice(0, 2) : data.subarray(0, 2).toString("latin1");
  return head === "#!";
}

/**
 * Packs the files into a tar.gz or a zip and answers the archive's bytes.
 * @param {FileMap} files
 * @param {"tar.gz" | "zip"} format
 * @returns {Buffer}
 */
export function packArchive(files, format = "tar.gz") {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-fake-release-"));
  try {
    const root = path.join(tmp, "root");
    fs.mkdirSync(root);
    for (const [name, data] of Object.entries(files)) {
      const file = path.join(root, name);
      if (!file.startsWith(root + path.sep)) throw new Error(`fake cloud: entry outside the archive: ${name}`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, data);
      fs.chmodSync(file, isExecutable(name, data) ? 0o755 : 0o644);
    }
    const out = path.join(tmp, `release.${format}`);
    const names = Object.keys(files).sort();
    if (format === "zip") execFileSync("zip", ["-q", "-X", out, ...names], { cwd: root });
    else execFileSync("tar", ["-czf", out, "--owner=0", "--group=0", "--numeric-owner", "-C", root, ...names]);
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

/**
 * The install steps a fresh install or an update of an app usually carries.
 * The running app is stopped before its folder is swapped (the launcher refuses
 * to swap a folder a live process uses); on a fresh install the stop finds
 * nothing running and passes.
 */
export function defaultInstallSteps(template, platform) {
  if (template === "connect" || template === "node-app")
    return [{ kind: "stop", service: platform }, { kind: "extract" }, { kind: "swap" }, { kind: "start", service: platform }];
  return [];
}
