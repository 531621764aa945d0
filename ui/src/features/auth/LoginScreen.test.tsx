import { getDefaultNormalizer, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../test/bridge";
import { startFakeCloud } from "../../test/fakeCloud";

const cloud = await startFakeCloud();
vi.stubEnv("VITE_CLOUD_BASE_URL", cloud.url);
const { renderWithQueries } = await import("../../test/render");
const { LoginScreen } = await import("./LoginScreen");
const { loginErrorText } = await import("./loginErrors");
const { ApiError } = await import("../../lib/cloud");
const { useAuthStore, sessionWritesSettled } = await import("../../stores/auth");

afterAll(() => cloud.close());

let bridge: FakeBridge;
beforeEach(() => {
  cloud.reset();
  useAuthStore.setState({ accessToken: null, refreshToken: null, user: null });
  bridge = installFakeBridge({ session_save: () => null, session_clear: () => null });
});

const GENERIC = "Não foi possível continuar. Tente de novo.";

describe("loginErrorText", () => {
  it.each([
    { error: new ApiError(401, { code: "CLOUD_INVALID_CREDENTIALS" }), want: "Código incorreto ou expirado." },
    { error: new ApiError(404, { code: "CLOUD_RECORD_NOT_FOUND" }), want: "Não encontramos uma conta com esse contato." },
    { error: new ApiError(400, { code: "VALIDATION" }), want: GENERIC },
    { error: new ApiError(500, null), want: GENERIC },
    { error: new ApiError(400, { code: "toString" }), want: GENERIC },
    { error: new TypeError("fetch failed"), want: GENERIC },
    { error: "CLOUD_INVALID_CREDENTIALS", want: GENERIC },
  ])("$error", ({ error, want }) => expect(loginErrorText(error)).toBe(want));
});

function codeRequestAnswers(id = "auth-1") {
  cloud.on("POST", "/auth/otp/request", { status: 200, body: { userAuthenticationId: id } });
}

async function toCodeStep(user: ReturnType<typeof userEvent.setup>, contact = "loja@exemplo.com") {
  await user.type(screen.getByLabelText("E-mail"), contact);
  await user.click(screen.getByRole("button", { name: "Receber código" }));
  const asTyped = getDefaultNormalizer({ trim: false, collapseWhitespace: false });
  return screen.findByLabelText(`Código enviado para ${contact}`, { normalizer: asTyped });
}

describe("LoginScreen", () => {
  it("sends the contact without surrounding blanks and shows it as typed", async () => {
    const user = userEvent.setup({ delay: null });
    codeRequestAnswers();
    renderWithQueries(<LoginScreen />);
    const input = await toCodeStep(user, "  loja@exemplo.com ");
    expect(input).toHaveFocus();
    expect(cloud.callsTo("POST", "/auth/otp/request").map((c) => c.body)).toEqual([
      { type: "email", destination: "loja@exemplo.com" },
    ]);
    expect(input).toHaveAttribute("inputmode", "numeric");
    expect(input).toHaveAttribute("autocomplete", "one-time-code");
  });

  it("switching to WhatsApp changes the label and the channel and keeps the text", async () => {
    const user = userEvent.setup({ delay: null });
    codeRequestAnswers();
    renderWithQueries(<LoginScreen />);
    expect(screen.getByLabelText("E-mail")).toHaveFocus();
    await user.type(screen.getByLabelText("E-mail"), "11 99999-0000");
    await user.click(screen.getByRole("button", { name: "WhatsApp" }));
    expect(screen.getByLabelText("Telefone")).toHaveValue("11 99999-0000");
    await user.type(screen.getByLabelText("Telefone"), "{Enter}");
    await screen.findByLabelText("Código enviado para 11 99999-0000");
    expect(cloud.calls[0].body).toEqual({ type: "whatsapp", destination: "11 99999-0000" });
  });

  it.each([
    { reply: { status: 404, body: { code: "CLOUD_RECORD_NOT_FOUND" } } as const, want: "Não encontramos uma conta com esse contato." },
    { reply: { status: 400, body: { code: "VALIDATION" } } as const, want: GENERIC },
    { reply: { drop: true } as const, want: GENERIC },
  ])("a refused code request ($reply) stays on the contact step with '$want'", async ({ reply, want }) => {
    const user = userEvent.setup({ delay: null });
    cloud.on("POST", "/auth/otp/request", reply);
    renderWithQueries(<LoginScreen />);
    await user.click(screen.getByRole("button", { name: "Receber código" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(want);
    expect(cloud.calls[0].body).toEqual({ type: "email", destination: "" });
    expect(screen.getByRole("button", { name: "Receber código" })).toBeEnabled();
  });

  it("signs in: verifies the trimmed code, saves the pair, reads the user with it", async () => {
    const user = userEvent.setup({ delay: null });
    codeRequestAnswers("auth-9");
    cloud.on("POST", "/auth/otp/verify", { status: 200, body: { accessToken: "A1", refreshToken: "R1" } });
    cloud.on("GET", "/auth/me", { status: 200, body: { email: "loja@exemplo.com", name: "Loja" } });
    renderWithQueries(<LoginScreen />);
    const code = await toCodeStep(user);
    await user.type(code, " 123456 {Enter}");
    await waitFor(() => expect(useAuthStore.getState().user).toEqual({ email: "loja@exemplo.com", name: "Loja" }));
    expect(cloud.callsTo("POST", "/auth/otp/verify")[0].body).toEqual({
      userAuthenticationId: "auth-9",
      code: "123456",
      deviceName: "Vexlo Launcher",
    });
    expect(cloud.callsTo("GET", "/auth/me")[0].headers.authorization).toBe("Bearer A1");
    await sessionWritesSettled();
    expect(bridge.callsOf("session_save")).toEqual([{ session: { accessToken: "A1", refreshToken: "R1" } }]);
  });

  it("a good code whose user cannot be read keeps the tokens and stays on the code step", async () => {
    const user = userEvent.setup({ delay: null });
    codeRequestAnswers();
    cloud.on("POST", "/auth/otp/verify", { status: 200, body: { accessToken: "A1", refreshToken: "R1" } });
    cloud.on("GET", "/auth/me", { status: 500 });
    renderWithQueries(<LoginScreen />);
    await user.type(await toCodeStep(user), "1{Enter}");
    expect(await screen.findByRole("alert", {}, { timeout: 5000 })).toHaveTextContent(GENERIC);
    expect(useAuthStore.getState()).toMatchObject({ accessToken: "A1", refreshToken: "R1", user: null });
    expect(screen.getByRole("button", { name: "Entrar" })).toBeInTheDocument();
  });

  it("a new code sent clears the old code and its refusal: one state at a time", async () => {
    const user = userEvent.setup({ delay: null });
    codeRequestAnswers();
    let verifyReply: { status: number; body: unknown } = { status: 401, body: { code: "CLOUD_INVALID_CREDENTIALS" } };
    cloud.on("POST", "/auth/otp/verify", () => verifyReply);
    cloud.on("GET", "/auth/me", { status: 200, body: { email: "e" } });
    renderWithQueries(<LoginScreen />);
    await user.type(await toCodeStep(user), "000000{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("Código incorreto ou expirado.");
    await user.click(screen.getByRole("button", { name: "Usar outro contato" }));
    expect(screen.getByLabelText("E-mail")).toHaveValue("loja@exemplo.com");
    await user.click(screen.getByRole("button", { name: "Receber código" }));
    const code = await screen.findByLabelText("Código enviado para loja@exemplo.com");
    expect(code).toHaveValue("");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    verifyReply = { status: 200, body: { accessToken: "A", refreshToken: "R" } };
    await user.type(code, "123456{Enter}");
    await waitFor(() => expect(useAuthStore.getState().user).toEqual({ email: "e" }));
    expect(cloud.callsTo("POST", "/auth/otp/verify").map((c) => (c.body as { code: string }).code)).toEqual(["000000", "123456"]);
  });

  it("links the terms and the privacy policy", () => {
    renderWithQueries(<LoginScreen />);
    expect(screen.getByRole("link", { name: "Termos de uso" })).toHaveAttribute("href", "https://vexlo.com.br/termos-de-uso");
    expect(screen.getByRole("link", { name: "Política de privacidade" })).toHaveAttribute(
      "href",
      "https://vexlo.com.br/politica-de-privacidade",
    );
  });
});
