// Waits for the page's screens, as a person would recognise them.
import type { Launcher } from "./launcher";

// The opening screen has gone and the sign-in screen shows.
export async function waitForSignInScreen(app: Launcher): Promise<void> {
  await app.page.getByText("Abrindo…").waitFor({ state: "detached" });
  await app.page.getByRole("button", { name: "Receber código" }).waitFor();
}

// The opening screen has gone and the main screen shows (its "Sair" button).
export async function waitForMainScreen(app: Launcher): Promise<void> {
  await app.page.getByText("Abrindo…").waitFor({ state: "detached" });
  await app.page.getByRole("button", { name: "Sair" }).waitFor();
}

export async function waitForUpdateRequiredScreen(app: Launcher): Promise<void> {
  await app.page.getByRole("heading", { name: "Atualização necessária" }).waitFor();
}
