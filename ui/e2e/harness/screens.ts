// Waits for the page's screens, as a person would recognise them.
import type { Launcher } from "./launcher";

// The page has drawn its first screen and the opening screen has gone.
async function pastOpening(app: Launcher): Promise<void> {
  await app.page.locator("#root > *").first().waitFor();
  await app.page.getByText("Abrindo…").waitFor({ state: "detached" });
}

// The sign-in screen shows.
export async function waitForSignInScreen(app: Launcher): Promise<void> {
  await pastOpening(app);
  await app.page.getByRole("button", { name: "Receber código" }).waitFor();
}

// The main screen shows (its header's "Sair").
export async function waitForMainScreen(app: Launcher): Promise<void> {
  await pastOpening(app);
  await app.page.getByRole("button", { name: "Sair" }).waitFor();
}

// The section of one branch, once the catalog has come.
export function branchSection(app: Launcher, name: string) {
  return app.page.getByRole("region", { name, exact: true });
}

// One titled group ("Nesta máquina", "Dependências", "Aparelhos Android") of a branch section.
export function appGroup(app: Launcher, branch: string, title: string) {
  return branchSection(app, branch).locator("section", {
    has: app.page.getByRole("heading", { name: title, exact: true }),
  });
}

export async function waitForUpdateRequiredScreen(app: Launcher): Promise<void> {
  await app.page.getByRole("heading", { name: "Atualização necessária" }).waitFor();
}

// The contact step: the channel, the contact as typed, "Receber código".
export async function requestCode(app: Launcher, contact: string, channel: "E-mail" | "WhatsApp" = "E-mail") {
  const page = app.page;
  if (channel === "WhatsApp") await page.getByRole("button", { name: "WhatsApp" }).click();
  await page.getByLabel(channel === "WhatsApp" ? "Telefone" : "E-mail", { exact: true }).fill(contact);
  await page.getByRole("button", { name: "Receber código" }).click();
}

// The code step: the code as typed, "Entrar".
export async function enterCode(app: Launcher, code: string) {
  await app.page.locator("#codigo").fill(code);
  await app.page.getByRole("button", { name: "Entrar" }).click();
}

// Signs in through the sign-in screen with a code the fake cloud will accept.
export async function signInByEmail(app: Launcher, email: string, code: string) {
  await waitForSignInScreen(app);
  await requestCode(app, email);
  await enterCode(app, code);
  await waitForMainScreen(app);
}
