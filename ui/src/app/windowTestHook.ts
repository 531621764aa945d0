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

export async function runWindowSignIn(): Promise<void> {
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
  } catch (e) {
    await logLine(`interface: entrada de teste falhou: ${e instanceof Error ? e.message : String(e)}`);
  }
}
