import { Logo } from "../components/Logo";

export function OpeningScreen() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4">
      <Logo className="size-14 animate-pulse" />
      <p className="text-sm text-cream-faint">Abrindo…</p>
    </div>
  );
}
