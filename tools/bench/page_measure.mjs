// Measures the built page: its size stored Brotli-compressed (as the desktop
// host embeds it) and gzip-compressed, and the time from navigation to the
// first contentful paint in Debian's chromium (several loads from the
// loopback server, each in a fresh context), beside a one-line page in the
// same browser. Prints the two Markdown tables of docs/benchmarks.md.
//
// Run after the page's build: npm --prefix ui run build && node tools/bench/page_measure.mjs
// TESSAL_MEASURE_LOADS sets the loads (15 by default).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { basename, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

import { launchChromium, servePage } from "../../ui/scripts/loopback.mjs";

const dist = fileURLToPath(new URL("../../ui/dist", import.meta.url));
const loads = Number(process.env.TESSAL_MEASURE_LOADS ?? 15);
const port = 4190;

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// The table's rows: the entry page, the script and the style sheet (their
// hashed names shown as *), then the fonts and their licences together.
function group(file) {
  if (file.startsWith("fonts/")) return file.endsWith(".woff2") ? "fonts" : "font licences";
  return file.replace(/-[\w-]{8}\.(js|css)$/, "-*.$1");
}

const sizes = new Map();
for (const path of files(dist)) {
  const plain = readFileSync(path);
  const key = group(relative(dist, path));
  const row = sizes.get(key) ?? { count: 0, plain: 0, brotli: 0, gzip: 0, name: basename(path) };
  row.count += 1;
  row.plain += plain.length;
  row.brotli += brotliCompressSync(plain, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  row.gzip += gzipSync(plain, { level: 9 }).length;
  sizes.set(key, row);
}
const number = (n) => n.toLocaleString("en-US");
const label = (key, row) =>
  key === "fonts" ? `fonts (${row.count} woff2 files)` : key === "font licences" ? `font licences (${row.count} text files)` : key;
const order = [...sizes.keys()].sort((a, b) => {
  const rank = (k) => (k === "index.html" ? 0 : k.endsWith(".js") ? 1 : k.endsWith(".css") ? 2 : k === "fonts" ? 3 : 4);
  return rank(a) - rank(b) || a.localeCompare(b);
});
console.log("| file | plain bytes | Brotli bytes | gzip bytes |\n|---|---|---|---|");
const total = { plain: 0, brotli: 0, gzip: 0 };
for (const key of order) {
  const row = sizes.get(key);
  for (const part of Object.keys(total)) total[part] += row[part];
  console.log(`| ${label(key, row)} | ${number(row.plain)} | ${number(row.brotli)} | ${number(row.gzip)} |`);
}
console.log(`| all | ${number(total.plain)} | ${number(total.brotli)} | ${number(total.gzip)} |\n`);

const server = await servePage(port);
const browser = await launchChromium();
// First contentful paint of `url` over fresh contexts (nothing cached from the
// load before); `ready` is a selector that the page shows when drawn.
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
  const ms = (value) => `${number(Math.round(value))} ms`;
  return `${ms(paints[Math.floor(paints.length / 2)])} | ${ms(paints[0])} | ${ms(paints.at(-1))}`;
}

try {
  console.log(`| first contentful paint, ${loads} loads, chromium ${browser.version()} | median | min | max |\n|---|---|---|---|`);
  console.log(`| the page | ${await firstPaint(`http://127.0.0.1:${port}/`, ".app-shell")} |`);
  // The same browser drawing one paragraph: what the machine costs by itself.
  console.log(`| a one-line page in the same browser | ${await firstPaint("data:text/html,<p>Tessal</p>", "p")} |`);
} finally {
  await browser.close();
  server.kill();
}
