import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config";

// Unit tests of the page: beside their sources, in a browser-like DOM.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "jsdom",
      include: ["src/**/*.test.{ts,tsx}"],
      setupFiles: ["./src/test/setup.ts"],
      restoreMocks: true,
      // Screens are driven keystroke by keystroke; a loaded machine needs room.
      testTimeout: 15_000,
      css: false,
    },
  }),
);
