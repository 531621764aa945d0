import { createHash } from "node:crypto";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vite";
import { contentSecurityPolicy } from "./src/lib/contentPolicy";

// Writes the page's Content-Security-Policy into the built index.html, for the
// cloud this build talks to; the inline style that paints the background
// before the bundle loads is allowed by its hash. The development server's
// page (hot reload, inline scripts) goes without.
function contentPolicyMeta(cloudBaseUrl: string): Plugin {
  return {
    name: "vexlo-content-policy",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const hashes = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map(
          (m) => `sha256-${createHash("sha256").update(m[1], "utf8").digest("base64")}`,
        );
        const policy = contentSecurityPolicy(cloudBaseUrl, hashes);
        return [
          {
            tag: "meta",
            attrs: { "http-equiv": "Content-Security-Policy", content: policy },
            injectTo: "head-prepend",
          },
        ];
      },
    },
  };
}

// Every first screen (opening, sign-in, required update) draws the logo and
// its text in Inter's Latin letters. Both are asked for with the page, next
// to its script, instead of once the script has drawn the screen, so the
// first frame already has them.
function firstScreenPreloads(): Plugin {
  return {
    name: "vexlo-first-screen-preloads",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((name) => /\/inter-latin-wght-normal-[^/]*\.woff2$/.test(name));
        if (!font) throw new Error("the first screens' font is missing from the build");
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: `/${font}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          },
          { tag: "link", attrs: { rel: "preload", href: "/assets/logo.png", as: "image" }, injectTo: "head" },
        ];
      },
    },
  };
}

// The web view shows nothing until the page's load ends or its markup holds
// enough to look at, so a script named in the markup holds back the opening
// screen the markup already draws until that script has loaded and run. The
// built page names only the small first-paint script, which asks for the
// bundle once the load has ended (the name it gets in data-entry).
function bundleAfterLoad(): Plugin {
  return {
    name: "vexlo-bundle-after-load",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const entry = html.match(/<script type="module" crossorigin src="(\/assets\/index-[^"]+\.js)"><\/script>\s*/);
        const loader = '<script src="/assets/first-paint.js"></script>';
        if (!entry || !html.includes(loader)) throw new Error("the page's entry script or its first-paint script is missing");
        return html.replace(entry[0], "").replace(loader, `<script src="/assets/first-paint.js" data-entry="${entry[1]}"></script>`);
      },
    },
  };
}

// The page is served by the launcher from its own files on app://localhost/;
// during development the window loads it from this dev server instead.
export default defineConfig({
  // The builds name their cloud in the environment (CMake, the browser tests).
  plugins: [tailwindcss(), contentPolicyMeta(process.env.VITE_CLOUD_BASE_URL ?? ""), firstScreenPreloads(), bundleAfterLoad()],
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true },
  build: {
    assetsDir: "assets",
    target: "es2022",
    rollupOptions: {
      output: {
        // Only the entry is named index-*.js: the first-paint script is
        // handed it by that name.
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
