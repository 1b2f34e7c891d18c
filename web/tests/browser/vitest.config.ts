import { defineConfig } from "vitest/config";

// Paris time for the whole run, whoever starts it: Chromium and the real program take their zone
// from this process, and the page clock's instants (Sunday 29 March 2026, 00:30 UTC, the night
// clocks go forward) are read as Paris wall-clock times by the specs.
process.env.TZ = "Europe/Paris";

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
