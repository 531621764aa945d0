import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

// The page is served by the launcher from its own files on app://localhost/;
// during development the window loads it from this dev server instead.
export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true },
  build: {
    assetsDir: "assets",
    target: "es2022",
    rollupOptions: {
      output: {
        // Only the entry is named index-*.js: the launcher takes the page
        // script's content-security hash from that name.
        chunkFileNames: "assets/chunk-[name]-[hash].js",
      },
      // React libraries mark modules "use client" for server frameworks; a plain page has no use for it.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
});
