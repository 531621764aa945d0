import { defineConfig } from "vite";

// The page is served by the launcher from its own files on app://localhost/;
// during development the window loads it from this dev server instead.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true },
  build: { assetsDir: "assets", target: "es2022" },
});
