import { defineConfig } from "vitest/config";

// The browser tests: built page + chromium + real command host + fake cloud.
// Files run one after another (one browser each); the fake cloud's port is
// fixed for the run because the page is built with it.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    globalSetup: ["e2e/harness/globalSetup.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    teardownTimeout: 30_000,
    reporters: ["default"],
  },
});
