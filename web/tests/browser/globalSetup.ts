// Builds the fake program into one classic script for Chromium's init scripts.
import { join } from "node:path";
import { build } from "vite";

export default async function setup(): Promise<void> {
  const here = import.meta.dirname;
  await build({
    configFile: false,
    logLevel: "warn",
    build: {
      outDir: join(here, ".build"),
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(here, "fakeEntry.ts"), formats: ["iife"], name: "KelvaneFake", fileName: () => "fake.js" },
    },
  });
}
