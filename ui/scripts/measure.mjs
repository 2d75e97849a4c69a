// Measures the built page: its size stored Brotli-compressed (as the desktop
// host embeds it) and gzip-compressed, and the time from navigation to the
// first contentful paint in Debian's chromium (median of several loads from
// the loopback server). Run after `npm run build`: node scripts/measure.mjs
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

import { launchChromium, servePage } from "./loopback.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const dist = join(root, "dist");
const loads = Number(process.env.TESSAL_MEASURE_LOADS ?? 15);
const port = 4190;

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const rows = files(dist).map((path) => {
  const plain = readFileSync(path);
  const brotli = brotliCompressSync(plain, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  return { file: relative(dist, path), plain: plain.length, brotli, gzip: gzipSync(plain, { level: 9 }).length };
});
const sum = (key) => rows.reduce((total, row) => total + row[key], 0);
console.log("| file | plain bytes | Brotli bytes | gzip bytes |\n|---|---|---|---|");
for (const row of rows) console.log(`| ${row.file} | ${row.plain} | ${row.brotli} | ${row.gzip} |`);
console.log(`| all | ${sum("plain")} | ${sum("brotli")} | ${sum("gzip")} |`);

const server = await servePage(port);
const browser = await launchChromium();
// Median first contentful paint of `url` over fresh contexts (nothing cached
// from the load before); `ready` is a selector that the page shows when drawn.
async function firstPaint(url, ready) {
  const paints = [];
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      try {
        localStorage.setItem("tessal_onboarding_done", "true");
      } catch {
        // data: pages have no storage.
      }
    });
    await page.goto(url, { waitUntil: "load" });
    await page.waitForSelector(ready);
    const fcp = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const found = performance.getEntriesByName("first-contentful-paint")[0];
          if (found) return resolve(found.startTime);
          new PerformanceObserver((list) => resolve(list.getEntries()[0].startTime)).observe({ type: "paint", buffered: true });
        }),
    );
    paints.push(fcp);
    await context.close();
  }
  paints.sort((a, b) => a - b);
  const median = paints[Math.floor(paints.length / 2)];
  return `median ${median.toFixed(0)} ms, min ${paints[0].toFixed(0)} ms, max ${paints.at(-1).toFixed(0)} ms`;
}

try {
  console.log(`first contentful paint over ${loads} loads:`);
  console.log(`  the page:          ${await firstPaint(`http://127.0.0.1:${port}/`, ".app-shell")}`);
  // The same browser drawing one paragraph: what the machine costs by itself.
  console.log(`  a one-line page:   ${await firstPaint("data:text/html,<p>Tessal</p>", "p")}`);
} finally {
  await browser.close();
  server.kill();
}
