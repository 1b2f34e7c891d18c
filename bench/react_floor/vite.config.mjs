// Builds the bare React page with the page's own toolchain and React, for bench/page_bench.sh:
//   (cd web && npx vite build --config ../bench/react_floor/vite.config.mjs --outDir <dir>)
import { fileURLToPath } from "node:url";

const web = (path) => fileURLToPath(new URL(`../../web/node_modules/${path}`, import.meta.url));

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  logLevel: "warn",
  resolve: { alias: { react: web("react"), "react-dom": web("react-dom"), scheduler: web("scheduler") } },
  build: { emptyOutDir: true },
};
