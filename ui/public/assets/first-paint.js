// The opening screen is drawn from the page's markup before the page's bundle
// has loaded. The web view draws the markup only once the page's load has
// ended, and a script the markup names is part of that load, so the built
// page names its bundle here (data-entry) and this script asks for it once
// the load has ended. (The development server's page names its script itself.)
{
  const entry = document.currentScript?.dataset.entry;

  // The launcher's start-up check opens the page with ?selftest: once the
  // opening screen is on the display, the page proves through the launcher
  // log that the bridge reaches the backend. When the load ends, the page
  // gives the time of the engine's first paint, or the present one when the
  // engine has not painted yet (it does right after), and the launcher writes
  // the line once the window has drawn since. (The engine's own report of its
  // first paint comes a frame late.)
  const reportPaint = () => {
    const [first] = performance.getEntriesByName("first-contentful-paint");
    const at = first ? first.startTime : performance.now();
    window.__VEXLO_IPC__
      ?.invoke("log_line", { line: "interface: página carregada", paintedAt: performance.timeOrigin + at })
      .catch(() => {});
  };

  const loadBundle = () => {
    const script = document.createElement("script");
    script.type = "module";
    script.crossOrigin = "";
    script.src = entry;
    document.head.append(script);
  };

  const loaded = () => {
    if (new URLSearchParams(window.location.search).has("selftest")) reportPaint();
    if (entry) loadBundle();
  };
  if (document.readyState === "complete") loaded();
  else window.addEventListener("load", loaded, { once: true });
}
