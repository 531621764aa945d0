export function LoginScreen() {
  return <div className="flex h-full items-center justify-center">Entrar</div>;
}
