import { useEffect, useRef } from "react";

export function App({ onPainted }: { onPainted?: () => void }) {
  const reported = useRef(false);
  useEffect(() => {
    if (!onPainted || reported.current) return;
    reported.current = true;
    // Two frames: the first is drawn before the second one's callback runs.
    requestAnimationFrame(() => requestAnimationFrame(onPainted));
  }, [onPainted]);
  return (
    <main className="shell">
      <h1 className="wordmark">Vexlo Suite</h1>
      <p className="tagline">Instala, atualiza e repara os aplicativos vexlo da sua loja</p>
    </main>
  );
}
