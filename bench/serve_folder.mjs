// A folder's files over HTTP on 127.0.0.1 (a free port), for the benches that open a page in a
// browser or a bare web view: "/" is its index.html, and a path that leaves the folder, or names
// nothing in it, is 404.
import { readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".gif": "image/gif",
  ".mp4": "video/mp4",
};

// Resolves with the listening server; its address is `http://127.0.0.1:${server.address().port}/`.
export async function serveFolder(folder) {
  const dir = resolve(folder);
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    let body;
    try {
      if (!file.startsWith(dir + "/") || !statSync(file).isFile()) throw new Error("not a file of the folder");
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return server;
}
