// Only in the launcher build that the real-window test runs (VITE_WINDOW_E2E):
// the page signs itself in the way a person would, typing into the sign-in
// form and pressing its buttons, so the test can prove that the desktop window
// reaches the cloud and the backend and shows the main screen. The shipped
// page never contains this module.
import { logLine } from "../lib/commands";

const contact = "demo@vexlo.test";
const code = "123456";

function waitFor<T>(find: () => T | null | undefined, limitMs = 30_000): Promise<T> {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const tick = () => {
      const found = find();
      if (found) return resolve(found);
      if (Date.now() - started > limitMs) return reject(new Error("tempo esgotado"));
      setTimeout(tick, 100);
    };
    tick();
  });
}

// Types into a React-controlled input: the value setter of the element's
// prototype, then the input event React listens for.
function typeInto(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
  setter?.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

function buttonWithText(text: string): HTMLButtonElement | null {
  return Array.from(document.querySelectorAll("button")).find((b) => b.textContent?.trim() === text) ?? null;
}

export async function runWindowSignIn(): Promise<boolean> {
  try {
    const contactInput = await waitFor(() => document.querySelector<HTMLInputElement>("input#contato"));
    typeInto(contactInput, contact);
    contactInput.form?.requestSubmit();
    const codeInput = await waitFor(() => document.querySelector<HTMLInputElement>("input#codigo"));
    typeInto(codeInput, code);
    codeInput.form?.requestSubmit();
    await waitFor(() => buttonWithText("Sair"));
    // The first branch section drawn, so the screenshot shows the machine's apps.
    await waitFor(() => document.querySelector("section[aria-label] article[data-platform]"));
    await logLine("interface: tela principal");
    return true;
  } catch (e) {
    await logLine(`interface: entrada de teste falhou: ${e instanceof Error ? e.message : String(e)}`);
    return false;
  }
}

// Settles with the call's outcome, or "sem resposta" when the bound passes:
// every call must get an answer, whatever its arguments hold.
function outcome(call: Promise<unknown>, limitMs = 10_000): Promise<string> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve("sem resposta"), limitMs);
    call.then(
      () => {
        clearTimeout(timer);
        resolve("ok");
      },
      (e: unknown) => {
        clearTimeout(timer);
        resolve(`erro ${e instanceof Error ? e.message : String(e)}`);
      },
    );
  });
}

// Whether a script of the page can see what the bridge sends: it replaces
// what a bridge living in the page's world would call on every message.
async function bridgeSecretSeen(): Promise<boolean> {
  let seen = false;
  const original = JSON.stringify;
  const proto = Object.prototype as { toJSON?: unknown };
  const spy = function (this: unknown) {
    if (this && typeof this === "object" && "token" in this) seen = true;
    return this;
  };
  Object.defineProperty(proto, "toJSON", { value: spy, configurable: true, writable: true });
  JSON.stringify = function (value: unknown, ...rest: never[]) {
    if (value && typeof value === "object" && "token" in value) seen = true;
    return original.call(JSON, value, ...rest);
  } as typeof JSON.stringify;
  try {
    await outcome(window.__VEXLO_IPC__!.invoke("log_line", { line: "interface: prova do segredo da ponte" }));
  } finally {
    JSON.stringify = original;
    delete proto.toJSON;
  }
  const channel = (window as { webkit?: { messageHandlers?: Record<string, unknown> } }).webkit?.messageHandlers?.vexlo;
  return seen || channel !== undefined;
}

// Only in the window test's build, after the main screen: what the page can
// and cannot do to the launcher's window and bridge. Addresses on
// "localhost" reach the fake cloud under a name the page's policy does not
// allow, so every request the test finds there under /__trial/ got through.
export async function runWindowTrials(cloudBaseUrl: string): Promise<void> {
  const foreign = cloudBaseUrl.replace("127.0.0.1", "localhost");
  const ipc = window.__VEXLO_IPC__!;
  let deep: unknown = "fundo";
  for (let i = 0; i < 100_000; i++) deep = [deep];
  const results = [
    `surrogate=${await outcome(ipc.invoke("log_line", { line: "\ud83d" }))}`,
    `profundo=${await outcome(ipc.invoke("log_line", { line: deep }))}`,
    `seletor=${await outcome(ipc.invoke("plugin:dialog|open", { directory: "sim" }))}`,
    `segredo=${(await bridgeSecretSeen()) ? "visível" : "protegido"}`,
    `fetch=${await outcome(fetch(`${foreign}/__trial/fetch`))}`,
  ];
  const frame = document.createElement("iframe");
  frame.src = `${foreign}/__trial/frame`;
  document.body.append(frame);
  await outcome(new Promise((resolve) => frame.addEventListener("load", resolve)), 3_000);
  frame.remove();
  await logLine(`interface: limites: ${results.join("; ")}`);
  // The page itself may not go anywhere else.
  window.location.href = `${foreign}/__trial/navigate`;
}
