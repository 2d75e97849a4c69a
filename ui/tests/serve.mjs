// Serves the page's build output on 127.0.0.1 the way the desktop host does:
// the same content security policy on the entry page (script hashes left
// out: the build has no inline scripts), the entry page for every path that
// names no file. For the browser tests and measurements only.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../dist/", import.meta.url));
const port = Number(process.env.TESSAL_PAGE_PORT ?? 4173);

export const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: asset: http://asset.localhost",
  "font-src 'self' data:",
  "connect-src ipc: http://ipc.localhost 'self'",
  "object-src 'none'",
  "base-uri 'self'",
  "frame-ancestors 'none'",
  "form-action 'none'",
].join("; ");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".txt": "text/plain",
  ".svg": "image/svg+xml",
};

createServer(async (request, response) => {
  const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
  const file = normalize(join(root, path));
  let body;
  let type = TYPES[extname(file)];
  try {
    if (!file.startsWith(root) || !type || path.endsWith("/")) throw new Error("not a file");
    body = await readFile(file);
  } catch {
    body = await readFile(join(root, "index.html"));
    type = "text/html";
  }
  const headers = { "Content-Type": type, "Cache-Control": "no-store" };
  if (type === "text/html") headers["Content-Security-Policy"] = POLICY;
  response.writeHead(200, headers);
  response.end(body);
}).listen(port, "127.0.0.1", () => console.log(`serving ${root} on http://127.0.0.1:${port}`));
