export function App() {
  return (
    <main className="shell">
      <h1 className="wordmark">Vexlo Suite</h1>
      <p className="tagline">Instala, atualiza e repara os aplicativos vexlo da sua loja</p>
    </main>
  );
}
