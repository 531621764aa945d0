// The fake cloud as scripts/demo runs it: the demo account and releases, and a
// machine that already has the first versions installed through the real
// command layer (vexlo-command-host), so the next ones show at once what an
// update does: the connector's is applied by the launcher itself, the web
// app's fails its health check and is rolled back. When it is ready it writes
// the launcher's variables to the ready file; on SIGINT or SIGTERM it ends
// every process that runs from the demo's folder and closes the cloud.
//
//   node tests/fake-cloud/demo.js --port N --root DIR --command-host PROGRAM --ready FILE [--otp-code CODE]
//
// DIR/local is the machine's data folder (LOCALAPPDATA), DIR/home its home.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { publishDemoUpdates, seedDemo, startFakeCloud } from "./server.js";
import { fakeAppProgram } from "./releases.js";

const args = process.argv.slice(2);
const opt = (/** @type {string} */ name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const root = path.resolve(opt("--root") ?? fail("--root is missing"));
const ready = opt("--ready") ?? fail("--ready is missing");
const commandHost = opt("--command-host") ?? fail("--command-host is missing");
const say = (/** @type {string} */ line) => console.log(`nuvem falsa: ${line}`);

/** @param {string} text @returns {never} */
function fail(text) {
  console.error(`demo: ${text}`);
  process.exit(2);
}

// Every process whose program or working folder lies under the demo's folder:
// the apps the demo and its launcher started, and the launcher's copy.
function endProcessesUnderRoot() {
  let real;
  try {
    real = fs.realpathSync(root);
  } catch {
    return;
  }
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    const within = (/** @type {string} */ link) => {
      try {
        const target = fs.readlinkSync(`/proc/${name}/${link}`).replace(/ \(deleted\)$/, "");
        return target === real || target.startsWith(real + path.sep);
      } catch {
        return false;
      }
    };
    if (within("exe") || within("cwd")) {
      try {
        process.kill(Number(name), "SIGKILL");
      } catch {
        // already gone
      }
    }
  }
}

/**
 * The command layer over stdin and stdout, one JSON line per call.
 * @param {Record<string, string>} env
 */
function startCommandHost(env) {
  const child = spawn(commandHost, [], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  /** @type {Map<number, {resolve: (v: any) => void, reject: (e: unknown) => void}>} */
  const pending = new Map();
  let next = 1;
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    const call = typeof msg.id === "number" ? pending.get(msg.id) : undefined;
    if (!call) return;
    pending.delete(msg.id);
    if ("error" in msg) call.reject(new Error(msg.error));
    else call.resolve(msg.ok);
  });
  child.once("exit", () => {
    for (const call of pending.values()) call.reject(new Error("o host de comandos terminou"));
    pending.clear();
  });
  return {
    /** @param {string} cmd @param {unknown} a */
    invoke(cmd, a) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, args: a })}\n`);
      });
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve(undefined) : child.once("exit", resolve)));
    },
  };
}

/** @param {{id: string, platform: string, version: string, installSteps?: unknown[], artifacts: any[]}} release */
function downloadOf(release) {
  const a = release.artifacts.find((x) => x.kind === "bundle");
  return { releaseId: release.id, url: a.url, sha256: a.sha256, signature: a.signature };
}

async function main() {
  const cloud = await startFakeCloud({
    port: Number(opt("--port") ?? 8787),
    otpCode: opt("--otp-code"),
    onCodeSent: (s) => console.log(`\n  código de acesso para ${s.destination}: ${s.code}\n`),
    quiet: true,
  });
  const stop = () => {
    endProcessesUnderRoot();
    void cloud.close().then(() => process.exit(0));
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);

  const user = seedDemo(cloud, say);
  const localAppData = path.join(root, "local");
  fs.mkdirSync(localAppData, { recursive: true });
  const env = {
    VEXLO_CLOUD_BASE_URL: cloud.url,
    VEXLO_RELEASE_PUBLIC_KEY: cloud.releasePublicKey,
    VEXLO_UPDATE_PUBLIC_KEY: cloud.updatePublicKey,
  };

  if (fs.existsSync(fakeAppProgram())) {
    say("instalando na máquina da demonstração o Node.js, a Plataforma 1.8.0 e o Connect 1.0.0");
    const host = startCommandHost({
      ...env,
      LOCALAPPDATA: localAppData,
      HOME: path.join(root, "home"),
      XDG_CONFIG_HOME: path.join(root, "home", ".config"),
      XDG_DATA_HOME: path.join(root, "home", ".local", "share"),
      VEXLO_SESSION_STORE: "memory",
    });
    const releases = cloud.state().releases;
    const find = (/** @type {string} */ platform) => releases.find((r) => r.platform === platform);
    try {
      const node = find("vexlo-node");
      await host.invoke("install_runtime", { platform: node.platform, request: { version: node.version, ...downloadOf(node) } });
      for (const platform of ["vexlo-frontman", "vexlo-connect"]) {
        const r = find(platform);
        const outcome = await host.invoke("install_release", {
          request: { app: platform, toVersion: r.version, steps: r.installSteps ?? [], ...downloadOf(r) },
        });
        if (outcome.status !== "succeeded") say(`${platform} ${r.version} não foi instalado: ${JSON.stringify(outcome)}`);
      }
    } catch (e) {
      say(`a máquina da demonstração ficou sem os apps: ${e instanceof Error ? e.message : e}`);
    }
    await host.stop();
    publishDemoUpdates(cloud, say);
  } else {
    say(`sem o programa do app falso (${fakeAppProgram()}): só o catálogo, sem apps instalados`);
  }

  fs.writeFileSync(
    ready,
    Object.entries(env)
      .map(([k, v]) => `${k}=${v}\n`)
      .join(""),
  );
  console.log(`nuvem falsa em ${cloud.url} (controle: ${cloud.url}/__control/state)`);
  console.log(`conta de demonstração: ${user.email} ou WhatsApp ${user.whatsapp}`);
  // Said once the signed-in launcher read the catalog from this cloud (the
  // check of scripts/demo waits for it, so it never passes against another one).
  const catalogRead = (/** @type {import("./server.js").FakeCloud["requests"]} */ requests) =>
    requests({ method: "GET", path: "/me/catalog" }).some((e) => e.status === 200);
  const timer = setInterval(() => {
    if (!catalogRead(cloud.requests)) return;
    clearInterval(timer);
    say("o launcher entrou e leu o catálogo");
  }, 200);
}

main().catch((e) => {
  console.error(e);
  endProcessesUnderRoot();
  process.exit(1);
});
