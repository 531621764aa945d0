import { useMutation } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { Button } from "../../components/Button";
import { ExternalLink } from "../../components/ExternalLink";
import { Logo } from "../../components/Logo";
import { legalLinks, PRODUCT_NAME } from "../../lib/settings";
import { CloudSessionChangedError } from "../../lib/cloud";
import { currentSession, useAuthStore } from "../../stores/auth";
import { fetchCurrentUser, requestCode, verifyCode, type LoginChannel } from "./authApi";
import { loginErrorText } from "./loginErrors";

const inputClass =
  "h-11 w-full rounded-md bg-raised-2 px-4 text-cream placeholder:text-cream-faint outline-none " +
  "focus-visible:ring-2 focus-visible:ring-copper/50";
const labelClass = "text-sm font-medium text-cream-dim";

export function LoginScreen() {
  const [channel, setChannel] = useState<LoginChannel>("email");
  const [contact, setContact] = useState("");
  const [code, setCode] = useState("");
  const [userAuthenticationId, setUserAuthenticationId] = useState<string | null>(null);

  const codeCheck = useMutation({
    mutationFn: async (authId: string) => {
      const from = currentSession();
      const tokens = await verifyCode(authId, code.trim(), PRODUCT_NAME);
      // Stored only into the session the check started from.
      if (!useAuthStore.getState().setTokens({ accessToken: tokens.accessToken, refreshToken: tokens.refreshToken }, from)) {
        throw new CloudSessionChangedError();
      }
      return { user: await fetchCurrentUser(), from };
    },
    onSuccess: ({ user, from }) => useAuthStore.getState().setUser(user, from),
  });

  const codeRequest = useMutation({
    mutationFn: () => requestCode(channel, contact.trim()),
    onSuccess: (answer) => {
      // A new code replaces the old one: the typed code and its refusal go.
      codeCheck.reset();
      setCode("");
      setUserAuthenticationId(answer.userAuthenticationId);
    },
  });

  const submitContact = (event: FormEvent) => {
    event.preventDefault();
    if (!codeRequest.isPending) codeRequest.mutate();
  };

  const submitCode = (event: FormEvent) => {
    event.preventDefault();
    if (userAuthenticationId !== null && !codeCheck.isPending) codeCheck.mutate(userAuthenticationId);
  };

  const error = codeRequest.isError ? codeRequest.error : codeCheck.isError ? codeCheck.error : null;

  return (
    <div className="flex h-full items-center justify-center overflow-y-auto p-8">
      <div className="flex w-full max-w-sm flex-col gap-6">
        <header className="flex flex-col items-center gap-2 text-center">
          <Logo />
          <h1 className="text-2xl font-semibold">Vexlo Suite</h1>
          <p className="text-sm text-cream-dim">Entre com a mesma conta que você usa no painel.</p>
        </header>

        <div className="card p-6">
          {userAuthenticationId === null ? (
            <form key="contact" className="flex flex-col gap-3" onSubmit={submitContact}>
              <div className="flex gap-2">
                <Button size="sm" variant={channel === "email" ? "secondary" : "ghost"} onClick={() => setChannel("email")}>
                  E-mail
                </Button>
                <Button size="sm" variant={channel === "whatsapp" ? "secondary" : "ghost"} onClick={() => setChannel("whatsapp")}>
                  WhatsApp
                </Button>
              </div>
              <label htmlFor="contato" className={labelClass}>
                {channel === "email" ? "E-mail" : "Telefone"}
              </label>
              <input
                id="contato"
                name="contato"
                type="text"
                autoFocus
                className={inputClass}
                value={contact}
                onChange={(e) => setContact(e.target.value)}
              />
              <Button type="submit" fullWidth isLoading={codeRequest.isPending}>
                {codeRequest.isPending ? "Enviando…" : "Receber código"}
              </Button>
            </form>
          ) : (
            <form key="code" className="flex flex-col gap-3" onSubmit={submitCode}>
              <label htmlFor="codigo" className={labelClass}>
                {`Código enviado para ${contact}`}
              </label>
              <input
                id="codigo"
                name="codigo"
                type="text"
                inputMode="numeric"
                autoComplete="one-time-code"
                autoFocus
                className={`${inputClass} text-center text-lg tracking-[0.4em]`}
                value={code}
                onChange={(e) => setCode(e.target.value)}
              />
              <Button type="submit" fullWidth isLoading={codeCheck.isPending}>
                {codeCheck.isPending ? "Entrando…" : "Entrar"}
              </Button>
              <Button variant="ghost" fullWidth onClick={() => setUserAuthenticationId(null)}>
                Usar outro contato
              </Button>
            </form>
          )}
        </div>

        <p className="text-center text-xs text-cream-dim">
          Ao continuar, você concorda com os <ExternalLink href={legalLinks.terms}>Termos de uso</ExternalLink> e a{" "}
          <ExternalLink href={legalLinks.privacy}>Política de privacidade</ExternalLink> da Vexlo.
        </p>

        {error !== null && (
          <p role="alert" className="text-center text-sm text-danger">
            {loginErrorText(error)}
          </p>
        )}
      </div>
    </div>
  );
}
