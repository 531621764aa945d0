// The page's lint rules: the recommended sets of ESLint, typescript-eslint and
// React's hooks, plus the layout's boundaries and no import cycles. Formatting
// is Prettier's (.prettierrc.json); nothing here judges layout.
import fs from "node:fs";
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The layout (src/): app/ composes the screens from the features; a feature
// folder (features/<name>/) never imports another feature; catalog/ holds what
// the features share about the catalog's apps and imports no feature itself;
// components/, lib/, stores/ and test/ sit below the features and catalog/.
// Imports are relative, so a path that climbs out of its folder into a
// feature's folder (or app/) names it; static imports go through
// no-restricted-imports, import() through no-restricted-syntax (the former
// does not look at dynamic imports, which the lazily loaded parts use).
const features = fs
  .readdirSync(new URL("./src/features", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// Folder names in a pattern: "-" and "/" need no escape there.
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// A relative path into one of the folders (features/<name>/ seen from a
// feature, or <folder>/ seen from src/<layer>/).
const into = (folders, prefix = "") => `^(\\.\\./)+${prefix}(${folders.map(escape).join("|")})(/|$)`;

function boundary(files, patterns, message) {
  return {
    files,
    rules: {
      "no-restricted-imports": ["error", { patterns: patterns.map((regex) => ({ regex, message })) }],
      "no-restricted-syntax": [
        "error",
        ...patterns.map((regex) => ({ selector: `ImportExpression[source.value=/${regex.replaceAll("/", "\\/")}/]`, message })),
      ],
    },
  };
}

const featureBoundaries = features.map((name) => {
  const others = features.filter((other) => other !== name);
  return boundary(
    [`src/features/${name}/**`],
    [into(others), into(others, "features/"), "^(\\.\\./){2,}app(/|$)"],
    "A feature never imports another feature: compose them in app/, or move what both need down to catalog/, components/, lib/ or stores/.",
  );
});

const catalogBoundary = boundary(
  ["src/catalog/**"],
  [into(["features", "app"])],
  "catalog/ is shared by the features: it imports none of them, nor app/ (move what it needs down to components/, lib/ or stores/).",
);

const lowerLayers = boundary(
  ["src/components/**", "src/lib/**", "src/stores/**", "src/test/**"],
  [into(["features", "app", "catalog"])],
  "components/, lib/, stores/ and test/ sit below the features, catalog/ and app/: they import none of them.",
);

// No module imports itself back through others: a cycle makes the order in
// which modules are first evaluated depend on which one was imported first.
const noCycles = {
  files: ["src/**/*.{ts,tsx}", "e2e/**/*.ts"],
  plugins: { "import-x": importX },
  settings: {
    "import-x/extensions": [".ts", ".tsx", ".js"],
    "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
    "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
  },
  rules: { "import-x/no-cycle": "error" },
};

export default tseslint.config(
  { ignores: ["dist/", "dist-e2e/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [reactHooks.configs.flat["recommended-latest"]],
    languageOptions: { globals: globals.browser },
  },
  {
    // Scripts the page loads as they are, next to its bundle.
    files: ["public/**/*.js"],
    languageOptions: { globals: globals.browser, sourceType: "script" },
  },
  {
    files: ["e2e/**/*.ts", "*.{js,ts}"],
    languageOptions: { globals: globals.node },
  },
  ...featureBoundaries,
  catalogBoundary,
  lowerLayers,
  noCycles,
);
