import { defineConfig } from "vitest/config";

// The built page in Chromium (tests/browser/*.spec.ts): one browser per file, files one at a time
// so a loaded machine is not asked for several browsers at once.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    environment: "node",
    include: ["**/*.spec.ts"],
    globalSetup: ["./globalSetup.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
