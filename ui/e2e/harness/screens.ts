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

// The main screen shows: past the opening screen and the code step, and
// neither the sign-in nor the update-required screen is there.
export async function waitForMainScreen(app: Launcher): Promise<void> {
  const page = app.page;
  await pastOpening(app);
  await page.locator("#codigo").waitFor({ state: "detached" });
  if (await page.locator("#contato").count()) throw new Error("the sign-in screen shows instead of the main screen");
  if (await page.getByRole("heading", { name: "Atualização necessária" }).count())
    throw new Error("the update-required screen shows instead of the main screen");
}

export async function waitForUpdateRequiredScreen(app: Launcher): Promise<void> {
  await app.page.getByRole("heading", { name: "Atualização necessária" }).waitFor();
}
