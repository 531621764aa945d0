// One launcher under test: the built page in a fresh browser context, its
// bridge wired to a real command host over a temporary LOCALAPPDATA, and the
// shell's operations answered and recorded here.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { FakeCloud } from "../../../tests/fake-cloud/server.js";
import { bridgeInitScript, type BridgeAnswer } from "./bridge";
import { CommandHost, killProcessesUnder, type CommandHostOptions } from "./commandHost";
import type { PageWindow } from "./pageWindow";
import { screenshotDir } from "./paths";

export type ShellHandler = (args: unknown) => unknown | Promise<unknown>;

// What the page asked of the shell, and how the shell answers.
export class FakeShell {
  readonly opened: string[] = [];
  readonly revealed: string[] = [];
  readonly dialogs: unknown[] = [];
  restarts = 0;
  // What "plugin:dialog|open" answers (a folder path); null: the user cancelled.
  dialogAnswer: string | null = null;
  readonly handlers = new Map<string, ShellHandler>();

  // Answers a shell operation (e.g. "plugin:updater|check") with the handler;
  // a throw rejects the call with the thrown value.
  handle(op: string, handler: ShellHandler): void {
    this.handlers.set(op, handler);
  }
}

export interface LaunchOptions extends Partial<Pick<CommandHostOptions, "sessionStore" | "localApi" | "env" | "localAppData">> {
  // A stored sign-in session, saved through the command host before the page
  // loads (e.g. cloud.issueTokens(user.id)): the page starts signed in.
  session?: { accessToken: string; refreshToken: string };
  // Runs after the command host started and before the page loads (seed the machine).
  prepare?: (host: CommandHost) => Promise<void>;
  // Path and query to open; default "/".
  url?: string;
  viewport?: { width: number; height: number };
  // The system's colour scheme; default dark, the launcher's own default look.
  colorScheme?: "dark" | "light";
}

export type InvokeRecord = { cmd: string; args: unknown; answer?: BridgeAnswer };

export class Launcher {
  readonly shell = new FakeShell();
  // Every call the page made through its bridge, with the answer once it came.
  readonly invocations: InvokeRecord[] = [];
  readonly consoleLines: string[] = [];
  host!: CommandHost;
  context!: BrowserContext;
  page!: Page;
  private unlistenHost: (() => void) | null = null;
  // The data folder (LOCALAPPDATA) outlives command hosts: a restart keeps it.
  readonly localAppData: string;
  private readonly ownsDataDir: boolean;
  // The keyring's files when the session goes to the real Secret Service; kept across restarts.
  private keyringHome: string | null = null;

  constructor(
    readonly browser: Browser,
    readonly cloud: FakeCloud,
    readonly pageOrigin: string,
    readonly options: LaunchOptions,
  ) {
    this.ownsDataDir = !options.localAppData;
    this.localAppData = options.localAppData ?? fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-e2e-data-"));
  }

  // Starts the command host, runs prepare, opens the page. The caller closes
  // the launcher even when this fails half-way.
  async start(): Promise<this> {
    this.startHost();
    if (this.options.session) await this.host.invoke("session_save", { session: this.options.session });
    if (this.options.prepare) await this.options.prepare(this.host);
    this.context = await this.browser.newContext({
      viewport: this.options.viewport ?? { width: 1000, height: 700 },
      colorScheme: this.options.colorScheme ?? "dark",
    });
    await this.context.exposeBinding("__vexloHarnessInvoke", (_source, cmd: string, args: unknown) => this.dispatch(cmd, args));
    await this.context.addInitScript(bridgeInitScript);
    this.page = await this.context.newPage();
    this.page.on("console", (m) => this.consoleLines.push(`${m.type()}: ${m.text()}`));
    this.page.on("pageerror", (e) => this.consoleLines.push(`pageerror: ${e.message}`));
    await this.page.goto(this.pageOrigin + (this.options.url ?? "/"), { waitUntil: "domcontentloaded" });
    return this;
  }

  private keyringDir(): string | undefined {
    if (this.options.sessionStore !== "secret-service") return undefined;
    this.keyringHome ??= fs.mkdtempSync(path.join(os.tmpdir(), "vexlo-e2e-keyring-"));
    return this.keyringHome;
  }

  private startHost() {
    this.host = new CommandHost({
      cloudUrl: this.cloud.url,
      releasePublicKey: this.cloud.releasePublicKey,
      updatePublicKey: this.cloud.updatePublicKey,
      sessionStore: this.options.sessionStore,
      keyringHome: this.keyringDir(),
      localApi: this.options.localApi,
      env: this.options.env,
      localAppData: this.localAppData,
    });
    this.unlistenHost = this.host.onEvent((e) => {
      // A page that is loading or closing misses the event, as a real page would.
      this.page
        ?.evaluate(([event, payload]) => (window as PageWindow).__VEXLO_IPC__?._event(event, payload), [e.event, e.payload] as const)
        .catch(() => {});
    });
  }

  private async dispatch(cmd: string, args: unknown): Promise<BridgeAnswer> {
    const record: InvokeRecord = { cmd, args };
    this.invocations.push(record);
    try {
      const value = await this.answer(cmd, args);
      record.answer = { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      const kind = (error as { kind?: unknown } | null)?.kind;
      record.answer = {
        ok: false,
        error: error instanceof Error ? error.message : error,
        kind: typeof kind === "string" ? kind : "failed",
      };
    }
    return record.answer;
  }

  private async answer(cmd: string, args: unknown): Promise<unknown> {
    const scripted = this.shell.handlers.get(cmd);
    if (scripted) return scripted(args);
    if (!cmd.startsWith("plugin:")) return this.host.invoke(cmd, args);
    // The shell's own operations take an object of named arguments.
    const named = args as { handler?: number; url?: unknown; path?: unknown } | null | undefined;
    switch (cmd) {
      case "plugin:event|listen":
        return named?.handler ?? 0;
      case "plugin:event|unlisten":
        return null;
      case "plugin:app|name":
        return "Vexlo Launcher";
      case "plugin:app|version":
        return "1.5.3";
      case "plugin:app|identifier":
        return "com.qarnelix.launcher";
      case "plugin:opener|open_url":
        this.shell.opened.push(String(named?.url));
        return null;
      case "plugin:opener|reveal_item_in_dir":
        this.shell.revealed.push(String(named?.path));
        return null;
      case "plugin:dialog|open":
        this.shell.dialogs.push(args);
        return this.shell.dialogAnswer;
      case "plugin:window|start_dragging":
        return null;
      case "plugin:process|restart":
        this.shell.restarts++;
        // The program starts again: the page loads anew once this call returned.
        setTimeout(() => void this.page.reload().catch(() => {}), 0);
        return null;
      default:
        // The self-update operations and anything else the command host may know.
        return this.host.invoke(cmd, args);
    }
  }

  // A restart of the launcher: the page loads again; with newHost, the command
  // host is replaced by a fresh one over the same data folder (with crash, the
  // old one is killed in the middle of whatever it was doing). A session kept
  // in the host's memory goes over to the new host, as the real store keeps it.
  async restart({ newHost = false, crash = false }: { newHost?: boolean; crash?: boolean } = {}): Promise<void> {
    if (newHost) {
      const memory = (this.options.sessionStore ?? "memory") === "memory";
      const session = memory ? await this.host.invoke("session_load") : null;
      this.unlistenHost?.();
      await (crash ? this.host.crash() : this.host.stop());
      this.startHost();
      if (session) await this.host.invoke("session_save", { session });
    }
    await this.page.reload();
  }

  // Saves <screenshot dir>/<name>.png and answers its path.
  async screenshot(name: string): Promise<string> {
    const dir = screenshotDir();
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${name.replace(/[^\w.-]+/g, "-")}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  // What a failing test prints: the page's console and the command host's errors.
  diagnostics(): string {
    return [
      "--- page console ---",
      ...this.consoleLines.slice(-40),
      "--- command host stderr ---",
      ...this.host.stderr.slice(-40),
    ].join("\n");
  }

  async close(): Promise<void> {
    this.unlistenHost?.();
    await this.context?.close().catch(() => {});
    await this.host?.stop().catch(() => {});
    // The apps the launcher started run detached: nothing of theirs may outlive the test.
    killProcessesUnder(this.localAppData);
    if (this.ownsDataDir) fs.rmSync(this.localAppData, { recursive: true, force: true, maxRetries: 3 });
    if (this.keyringHome) {
      killProcessesUnder(this.keyringHome);
      fs.rmSync(this.keyringHome, { recursive: true, force: true, maxRetries: 3 });
    }
  }
}
