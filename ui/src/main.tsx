import "@fontsource-variable/inter";
import "./index.css";
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./app/AppRoot";
import { initErrorReporting, startErrorReporting } from "./lib/errorReporting";
import { preloadLazyParts } from "./lib/lazyParts";
import { cloudBaseUrl } from "./lib/settings";
import { queryClient } from "./lib/queryClient";

// Reporting is on from here (what goes wrong is kept); its library loads
// after the first paint.
initErrorReporting(true);

// The launcher's start-up check opens the page with ?selftest (the opening
// screen in the page's markup logs its first paint, public/assets/first-paint.js).
const selftest = new URLSearchParams(window.location.search).has("selftest");

// Animations stop while the window is hidden (index.css).
const markHidden = () => document.documentElement.toggleAttribute("data-window-hidden", document.hidden);
document.addEventListener("visibilitychange", markHidden);
markHidden();

// What the first screen does not draw is fetched once it is on the display.
function afterFirstPaint() {
  void startErrorReporting();
  preloadLazyParts();
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <AppRoot onPainted={afterFirstPaint} />
    </QueryClientProvider>
  </StrictMode>,
);

// The real-window test's launcher build also signs in through the form, then
// tries what the window must not let a page do.
if (selftest && import.meta.env.VITE_WINDOW_E2E === "1") {
  void import("./app/windowTestHook").then(async (m) => {
    if (await m.runWindowSignIn()) await m.runWindowTrials(cloudBaseUrl);
  });
}
