// A scripted stand-in for the launcher's bridge, for unit tests of screens:
// each command answers from a table (a value, or a thrown text for a failed
// command; an Error with a `kind` is what the launcher's bridge rejects with),
// and every call is recorded.
import { kindedError, type BackendEvent, type UnlistenFn, type VexloIpc } from "../lib/ipc";

export type CommandAnswer = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  answer(cmd: string, fn: CommandAnswer): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
}

export function installFakeBridge(answers: Record<string, CommandAnswer> = {}): FakeBridge {
  const table = new Map(Object.entries(answers));
  const listeners = new Map<string, Set<(e: BackendEvent<unknown>) => void>>();
  let nextId = 1;
  const fake: FakeBridge = {
    calls: [],
    answer: (cmd, fn) => void table.set(cmd, fn),
    emit: (event, payload) => {
      for (const fn of listeners.get(event) ?? []) fn({ event, id: nextId++, payload });
    },
    callsOf: (cmd) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
  const ipc: VexloIpc = {
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      const fn = table.get(cmd);
      if (!fn) throw kindedError(`Command ${cmd} not found`, "unknown_command");
      return await fn(args);
    },
    async listen(event, handler): Promise<UnlistenFn> {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => void listeners.get(event)?.delete(handler);
    },
  };
  Object.defineProperty(window, "__VEXLO_IPC__", { value: ipc, configurable: true, writable: true });
  return fake;
}

export function removeFakeBridge(): void {
  delete (window as { __VEXLO_IPC__?: VexloIpc }).__VEXLO_IPC__;
}
