// The opening screen is drawn from the page's markup before the page's script
// has loaded. The launcher's start-up check opens the page with ?selftest:
// once that screen is on the display, the page proves through the launcher
// log that the bridge reaches the backend. The page knows when the engine
// painted (paintedAt, wall time in milliseconds); the launcher writes the line
// once the window has drawn that paint.
if (new URLSearchParams(window.location.search).has("selftest")) {
  const logPainted = (at) =>
    window.__VEXLO_IPC__
      ?.invoke("log_line", { line: "interface: página carregada", paintedAt: performance.timeOrigin + at })
      .catch(() => {});
  if (PerformanceObserver.supportedEntryTypes?.includes("paint")) {
    // The engine tells when it first drew content.
    const observer = new PerformanceObserver((list) => {
      const [painted] = list.getEntriesByName("first-contentful-paint");
      if (!painted) return;
      observer.disconnect();
      logPainted(painted.startTime);
    });
    observer.observe({ type: "paint", buffered: true });
  } else {
    // Two frames: the first is drawn before the second one's callback runs.
    requestAnimationFrame(() => requestAnimationFrame(() => logPainted(performance.now())));
  }
}
