import "@fontsource-variable/inter";
import "./index.css";
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./app/AppRoot";
import { logLine } from "./lib/commands";
import { initErrorReporting } from "./lib/errorReporting";
import { queryClient } from "./lib/queryClient";

initErrorReporting(true);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>
  </StrictMode>,
);

// The launcher's start-up check opens the page with ?selftest: once the first
// screen has painted, the page proves through the launcher log that the
// bridge reaches the backend.
if (new URLSearchParams(window.location.search).has("selftest")) {
  requestAnimationFrame(() => requestAnimationFrame(() => void logLine("interface: página carregada")));
}
