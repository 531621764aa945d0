// The opening screen is drawn from the page's markup before the page's script
// has loaded. The launcher's start-up check opens the page with ?selftest:
// once that screen is on the display, the page proves through the launcher
// log that the bridge reaches the backend.
if (new URLSearchParams(window.location.search).has("selftest")) {
  const logPainted = () => window.__VEXLO_IPC__?.invoke("log_line", { line: "interface: página carregada" }).catch(() => {});
  if (PerformanceObserver.supportedEntryTypes?.includes("paint")) {
    // The engine tells when it first drew content.
    const observer = new PerformanceObserver((list) => {
      if (!list.getEntriesByName("first-contentful-paint").length) return;
      observer.disconnect();
      logPainted();
    });
    observer.observe({ type: "paint", buffered: true });
  } else {
    // Two frames: the first is drawn before the second one's callback runs.
    requestAnimationFrame(() => requestAnimationFrame(logPainted));
  }
}
