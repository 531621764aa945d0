// One real vexlo-command-host per test: the page's commands run in the real
// command layer against a temporary LOCALAPPDATA. Lines in are calls, lines
// out are answers and events (see src/command_host/main.cpp).
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { commandHostProgram } from "./paths";

export type HostEvent = { event: string; payload: unknown };

export interface CommandHostOptions {
  cloudUrl: string;
  releasePublicKey: string;
  updatePublicKey: string;
  // The data folder the host runs over (LOCALAPPDATA).
  localAppData: string;
  // "memory" (default), or "secret-service": the real Secret Service, a
  // gnome-keyring on a private session bus whose files live in keyringHome.
  sessionStore?: "memory" | "secret-service";
  keyringHome?: string;
  localApi?: boolean;
  env?: Record<string, string>;
}

export class CommandHost {
  readonly localAppData: string;
  readonly stderr: string[] = [];
  private child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void; cmd: string }>();
  private listeners = new Set<(e: HostEvent) => void>();
  private exited: Promise<number | null>;
  readonly calls: { cmd: string; args: unknown }[] = [];
  readonly events: HostEvent[] = [];

  constructor(options: CommandHostOptions) {
    this.localAppData = options.localAppData;
    const env: Record<string, string> = {
      ...(process.env as Record<string, string>),
      LOCALAPPDATA: this.localAppData,
      VEXLO_CLOUD_BASE_URL: options.cloudUrl,
      VEXLO_RELEASE_PUBLIC_KEY: options.releasePublicKey,
      VEXLO_UPDATE_PUBLIC_KEY: options.updatePublicKey,
      ...options.env,
    };
    if (options.localApi) env.VEXLO_COMMAND_HOST_LOCAL_API = "1";
    else delete env.VEXLO_COMMAND_HOST_LOCAL_API;
    let program = commandHostProgram();
    let args: string[] = [];
    if ((options.sessionStore ?? "memory") === "memory") {
      env.VEXLO_SESSION_STORE = "memory";
    } else {
      delete env.VEXLO_SESSION_STORE;
      if (!options.keyringHome) throw new Error("a keyring home is needed for the Secret Service");
      // The same home and password unlock the same login keyring at every start.
      Object.assign(env, {
        HOME: options.keyringHome,
        XDG_DATA_HOME: path.join(options.keyringHome, "data"),
        XDG_RUNTIME_DIR: path.join(options.keyringHome, "run"),
      });
      fs.mkdirSync(path.join(options.keyringHome, "run"), { recursive: true, mode: 0o700 });
      args = [
        "--",
        "/bin/sh",
        "-c",
        "printf 'senha-de-teste' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\"",
        program,
      ];
      program = "/usr/bin/dbus-run-session";
    }

    this.child = spawn(program, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.once("exit", (code) => resolve(code)));
    this.child.once("exit", () => {
      for (const [, call] of this.pending) call.reject(`o host de comandos terminou antes de responder ${call.cmd}`);
      this.pending.clear();
    });
    this.child.stdin.on("error", () => {});
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => this.onLine(line));
    readline.createInterface({ input: this.child.stderr }).on("line", (line) => this.stderr.push(line));
  }

  private onLine(line: string) {
    let msg: { id?: number; ok?: unknown; error?: string; kind?: string; event?: string; payload?: unknown };
    try {
      msg = JSON.parse(line);
    } catch {
      this.stderr.push(`(stdout) ${line}`);
      return;
    }
    if (typeof msg.event === "string") {
      const event = { event: msg.event, payload: msg.payload };
      this.events.push(event);
      for (const l of this.listeners) l(event);
      return;
    }
    const call = typeof msg.id === "number" ? this.pending.get(msg.id) : undefined;
    if (!call) return;
    this.pending.delete(msg.id!);
    if ("error" in msg) call.reject(Object.assign(new Error(msg.error), { kind: msg.kind }));
    else call.resolve(msg.ok);
  }

  // Resolves with the command's result; rejects, as the page's bridge does, with
  // an Error holding its error text and its kind.
  invoke<T = unknown>(cmd: string, args: unknown = {}): Promise<T> {
    const id = this.nextId++;
    this.calls.push({ cmd, args });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, cmd });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
    });
  }

  onEvent(listener: (e: HostEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Ends the host at once with SIGKILL, as a crash or a power cut would end the
  // launcher: pending calls get no answer, the apps it started keep running.
  async crash(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGKILL");
    await this.exited;
  }

  // Ends the host: stdin closed (it answers what is pending and exits), then
  // SIGKILL after a grace period. The data folder stays.
  async stop(graceMs = 5000): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), graceMs);
    await this.exited;
    clearTimeout(timer);
  }
}

// SIGKILLs every process whose program or working folder lies under dir.
export function killProcessesUnder(dir: string): number[] {
  const root = fs.realpathSync(dir);
  const killed: number[] = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    const within = (link: string) => {
      try {
        const target = fs.readlinkSync(`/proc/${name}/${link}`).replace(/ \(deleted\)$/, "");
        return target === root || target.startsWith(root + path.sep);
      } catch {
        return false;
      }
    };
    if (within("cwd") || within("exe")) {
      try {
        process.kill(Number(name), "SIGKILL");
        killed.push(Number(name));
      } catch {
        // already gone
      }
    }
  }
  return killed;
}
