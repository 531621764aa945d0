// Once per run: choose the fake cloud's port (the page's cloud address is fixed
// when it is built) and build the page with the test settings into ui/dist-e2e.
import { spawnSync } from "node:child_process";
import net from "node:net";
import path from "node:path";
import type { TestProject } from "vitest/node";
import { distDir, uiDir } from "./paths";

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as net.AddressInfo).port;
      s.close(() => resolve(port));
    });
  });
}

// The build settings the browser tests use, all pointed at the fake cloud.
export function testBuildEnv(cloudUrl: string): Record<string, string> {
  return {
    VITE_CLOUD_BASE_URL: cloudUrl,
    VITE_DOCS_BASE_URL: `${cloudUrl}/docs`,
    VITE_WEBSITE_BASE_URL: `${cloudUrl}/site`,
    VITE_ENVIRONMENT: "staging",
    VITE_DOWNLOADS_SITE: "127.0.0.1/downloads",
  };
}

export default async function setup(project: TestProject) {
  const cloudPort = Number(process.env.VEXLO_E2E_CLOUD_PORT) || (await freePort());
  const cloudUrl = `http://127.0.0.1:${cloudPort}`;
  const vite = path.join(uiDir, "node_modules", "vite", "bin", "vite.js");
  const built = spawnSync(process.execPath, [vite, "build", "--outDir", distDir, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: uiDir,
    // The runner's NODE_ENV=test would give React's development build, whose
    // strict mode runs every effect twice: the tests want the shipped page.
    env: { ...process.env, NODE_ENV: "production", ...testBuildEnv(cloudUrl) },
    encoding: "utf8",
  });
  if (built.status !== 0) throw new Error(`the page did not build for the browser tests:\n${built.stdout}\n${built.stderr}`);
  project.provide("cloudPort", cloudPort);
}

declare module "vitest" {
  export interface ProvidedContext {
    cloudPort: number;
  }
}
