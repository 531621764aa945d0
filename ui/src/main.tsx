import "@fontsource-variable/inter";
import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { logLine } from "./bridge";

// The launcher's start-up check opens the page with ?selftest: once the first
// screen has painted, the page proves through the launcher log that the bridge
// reaches the backend.
const selftest = new URLSearchParams(window.location.search).has("selftest");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App onPainted={selftest ? () => void logLine("interface: página carregada") : undefined} />
  </StrictMode>,
);
