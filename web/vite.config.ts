import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// Page tests run in Paris time so that daylight-saving edges are exercised the same way everywhere.
process.env.TZ = "Europe/Paris";

// The onboarding's shock video is made only where a video tool was at hand; the page leaves it out
// when the build has none.
const SHOCK_VIDEO = existsSync(fileURLToPath(new URL("./public/onboarding/bonhomme-choque.mp4", import.meta.url)));

export default defineConfig(({ command }) => ({
  plugins: [tailwindcss()],
  define: { __KELVANE_SHOCK_VIDEO__: JSON.stringify(SHOCK_VIDEO) },
  base: "/",
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  preview: { host: "127.0.0.1", port: 4173, strictPort: true },
  resolve: {
    // The router's package points bundlers at its development build; the program ships the other.
    alias:
      command === "build"
        ? [
            {
              find: /^react-router$/,
              replacement: fileURLToPath(new URL("./node_modules/react-router/dist/production/index.mjs", import.meta.url)),
            },
          ]
        : [],
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The program embeds the output; source maps would only make it larger.
    sourcemap: false,
    rollupOptions: {
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        // The session store loads the invitations when it needs them; the page's entry has them
        // already, so no chunk is split.
        if (warning.code === "INEFFECTIVE_DYNAMIC_IMPORT") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    globals: true,
    restoreMocks: true,
    // Other engineers build and test on the same machine: generous time, a few workers.
    testTimeout: 30_000,
    maxWorkers: 4,
  },
}));
