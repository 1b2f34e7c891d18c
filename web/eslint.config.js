// The page's import rule, checked by `make test` (ctest web_lint): a folder of src/ imports only its
// own files and those of the folders below it, and a screen family never imports another family's
// files; and no file reaches itself through its imports. What two families share moves down to ui/,
// targets/ or a store.
import { readdirSync } from "node:fs";
import tsParser from "@typescript-eslint/parser";
import importPlugin from "eslint-plugin-import";

// src/ from the ground up, below the entry (main.tsx). A folder may import the folders of lower
// lines only; folders on one line do not import each other.
const LEVELS = [
  ["storage", "testing"],
  ["bridge"],
  ["model"],
  ["dictionary", "theme"],
  ["account"],
  ["stores"],
  ["blocking"],
  ["targets"],
  ["ui"],
  ["screens"],
  ["workspace"],
  ["app"],
];

// Every folder under src/screens/ is one screen family.
const SCREEN_FAMILIES = readdirSync(new URL("./src/screens/", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

const folderZones = LEVELS.flatMap((line, level) =>
  line.map((folder) => ({
    target: `./src/${folder}`,
    from: LEVELS.slice(level)
      .flat()
      .filter((other) => other !== folder)
      .map((other) => `./src/${other}`)
      .concat("./src/main.tsx"),
    message: `src/${folder}/ sits below these folders: move what it needs down, or hand it in (see docs/architecture.md).`,
  })),
);

const familyZones = SCREEN_FAMILIES.map((family) => ({
  target: `./src/screens/${family}`,
  from: "./src/screens",
  except: [`./${family}`],
  message: "A screen never imports another screen family: move what both use down to ui/, targets/ or a store.",
}));

export default [
  { ignores: ["dist/**", "node_modules/**", "tests/**", "public/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: {
      parser: tsParser,
      ecmaVersion: "latest",
      sourceType: "module",
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    plugins: { import: importPlugin },
    settings: {
      "import/resolver": { node: { extensions: [".ts", ".tsx", ".js", ".json"] } },
      // The cycle check reads every imported file; without this it skips the TypeScript ones.
      "import/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
    },
    rules: {
      // An import the rule cannot resolve would escape it: every relative import must resolve.
      "import/no-unresolved": ["error", { ignore: ["^[^.]"] }],
      "import/no-restricted-paths": ["error", { zones: [...folderZones, ...familyZones] }],
      // No file reaches itself through its imports, dynamic ones included.
      "import/no-cycle": ["error", { ignoreExternal: true }],
    },
  },
];
