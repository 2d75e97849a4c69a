// The Servers screen at scale, through the real bridge and core: with 1,000
// and 10,000 servers in a data folder, the time from the click on the
// sidebar's Servers link until the list the screen read from the core is
// drawn, a search keystroke and the clearing of the search (each up to the
// frame after the change), and for scale one list_servers call through the
// bridge alone, two ways:
// - Debian's chromium on the loopback test host (tessal_test_host --data-dir),
//   which serves the embedded page and the real bridge and runs the real
//   command table over the data folder; with the page's memory at 10,000
//   servers, and beside it a plain page that puts the same rows in its
//   document at once, for comparison;
// - Tessal's own GTK window (WebKitGTK) on a virtual display, started with
//   TESSAL_BENCH_SERVERS_SCREEN=<rounds> over a copy of the same data folder,
//   in a network namespace of its own with loopback alone.
// Both run the same steps, src/host/servers_screen_bench.js, inside the page.
//
// Run after the page's build and the Linux tree's (the page's files are
// embedded as found at configure time, so configure after building it):
//   npm --prefix ui run build && cmake -S . -B build/linux
//   cmake --build build/linux --target tessal tessal_test_host
//   node tools/bench/servers_page.mjs
// (docs/benchmarks.md has the same with a Release tree.)
// TESSAL_BENCH_ROUNDS sets the rounds (10 by default); TESSAL_TEST_HOST and
// TESSAL_BENCH_PROGRAM other test-host and tessal binaries; TESSAL_BENCH_PATHS
// "chromium" or "gtk" runs one path only.

import { spawn } from "node:child_process";
import { cpus, loadavg, tmpdir } from "node:os";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium } from "../../ui/scripts/loopback.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));
const rounds = Number(process.env.TESSAL_BENCH_ROUNDS ?? 10);
const hostBinary = process.env.TESSAL_TEST_HOST ?? path.join(root, "build/linux/src/testing/test_host/tessal_test_host");
const program = process.env.TESSAL_BENCH_PROGRAM ?? path.join(root, "build/linux/src/lib/tessal");
const paths = (process.env.TESSAL_BENCH_PATHS ?? "chromium,gtk").split(",");
const benchScript = readFileSync(path.join(root, "src/host/servers_screen_bench.js"), "utf8");
const counts = [1000, 10000];
const protocols = ["vless", "vmess", "trojan", "ss", "hysteria2", "tuic"];
const cities = ["Amsterdam", "Berlin", "Cairo", "Dublin", "Espoo"];

// One server record with every key the store writes, in its order (server::Server::fields()).
function record(i, feeds) {
  const protocol = protocols[i % protocols.length];
  const has = (...kinds) => kinds.includes(protocol);
  return {
    id: `00000000-0000-4000-8000-${String(100000000000 + i)}`,
    name: `Node ${String(i).padStart(5, "0")} ${cities[i % cities.length]}`,
    address: `node-${i}.test`,
    port: 443 + (i % 50),
    protocol,
    subscription_id: i % 250 === 0 ? null : `sub-${i % feeds}`,
    uuid: has("vless", "vmess", "tuic") ? "b831381d-6324-4d53-ad4f-8cda48b30811" : null,
    tls: has("vless", "trojan", "hysteria2", "tuic") ? true : null,
    transport_type: has("vless", "vmess") ? "ws" : null,
    sni: has("vless", "trojan", "hysteria2", "tuic") ? "cdn.test" : null,
    fingerprint: has("vless") ? "chrome" : null,
    flow: null,
    ws_path: has("vless", "vmess") ? "/ws" : null,
    ws_host: has("vless", "vmess") ? "cdn.test" : null,
    grpc_service_name: null,
    reality_public_key: null,
    reality_short_id: null,
    ping: i % 7 === 0 ? null : 20 + ((i * 37) % 400),
    url_test_latency: null,
    status: i % 11 === 0 ? "unavailable" : "available",
    added_at: "2026-08-01T10:00:00.000+00:00",
    favorite: i % 997 === 0,
    password: has("trojan", "ss", "hysteria2", "tuic") ? "secret" : null,
    method: has("ss") ? "aes-256-gcm" : null,
    alter_id: has("vmess") ? 0 : null,
    vmess_security: has("vmess") ? "auto" : null,
    obfs_type: null,
    obfs_password: null,
    congestion_control: has("tuic") ? "bbr" : null,
    alpn: has("tuic") ? "h3" : null,
  };
}

// `count` servers in subscriptions of 1,000 (at least two), a few added by
// hand, as servers.json and subscriptions.json hold them.
function fleet(count) {
  const feeds = Math.max(2, Math.ceil(count / 1000));
  const servers = Array.from({ length: count }, (_, i) => record(i, feeds));
  const subscriptions = Array.from({ length: feeds }, (_, i) => ({
    id: `sub-${i}`,
    name: `Feed ${i}`,
    url: `http://feed-${i}.test/servers`,
    format: "base64",
    last_updated: "2026-08-01T10:00:00.000+00:00",
    auto_update_interval: 0,
    group_tag: "",
  }));
  return { servers, subscriptions };
}

// A data folder at `dir` with `count` servers, the store files pretty-printed
// as the stores write them; `config` is config.json's content, if any.
function writeDataFolder(dir, count, config) {
  const { servers, subscriptions } = fleet(count);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, "servers.json"), JSON.stringify({ servers }, null, 2));
  writeFileSync(path.join(dir, "subscriptions.json"), JSON.stringify({ subscriptions }, null, 2));
  if (config) writeFileSync(path.join(dir, "config.json"), JSON.stringify(config, null, 2));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const cell = (values) =>
  values ? `${median(values).toFixed(1)} ms | ${Math.min(...values).toFixed(1)} ms | ${Math.max(...values).toFixed(1)} ms` : "— | — | —";
const megabytes = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
const load = () => loadavg().map((value) => value.toFixed(1)).join(" / ");

// The proportional set size (private pages whole, shared ones split among
// their users) of the largest renderer process that descends from this
// process (the browser launched here, with one page open), from /proc.
function rendererResidentBytes() {
  const parents = new Map();
  const commands = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      commands.set(Number(entry), readFileSync(`/proc/${entry}/cmdline`, "utf8"));
    } catch {
      // The process ended meanwhile.
    }
  }
  const descends = (pid) => {
    for (let at = pid; at > 1; at = parents.get(at) ?? 0) if (at === process.pid) return true;
    return false;
  };
  let largest = 0;
  for (const [pid, command] of commands) {
    if (!command.includes("--type=renderer") || !descends(pid)) continue;
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      largest = Math.max(largest, Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]) * 1024);
    } catch {
      // Gone.
    }
  }
  return largest;
}

// Waits for the first line of `child`'s standard output that `pattern` matches.
function lineOf(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error(`${what}: nothing within 30 s`)), 30000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = pattern.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`${what} ended with ${code}: ${output}`)));
  });
}

// A loopback port (and the one above it) reserved for this process by the
// test host, held until this process ends, as the browser tests reserve theirs.
async function reservePort() {
  const child = spawn(hostBinary, ["--reserve-ports", "1"], { stdio: ["pipe", "pipe", "inherit"] });
  const match = await lineOf(child, /^tessal-test-ports (\d+)$/m, "the port reservation");
  child.stdout.destroy();
  child.stdin.unref();
  child.unref();
  return Number(match[1]);
}

// The test host over `dataDir`: {child, base, token}.
async function startHost(dataDir) {
  const child = spawn(hostBinary, ["--data-dir", dataDir], { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const [, base, token] = await lineOf(child, /^tessal-test-host (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)$/m, "the test host");
  const call = async (command, args = {}) => {
    const response = await fetch(`${base}/__tessal/call`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tessal-Token": token },
      body: JSON.stringify({ kind: "invoke", command, args }),
    });
    const reply = JSON.parse(await response.text());
    if ("error" in reply) throw new Error(`${command}: ${reply.error}`);
    return reply.ok;
  };
  const stop = async () => {
    if (child.exitCode === null) child.kill();
    await exited;
  };
  return { base, token, call, stop };
}

// Checks that the store writes servers.json as this script wrote it: a
// favourite set and cleared again through the core leaves the same bytes.
async function checkStoreFormat(host, dataDir) {
  const file = path.join(dataDir, "servers.json");
  const written = readFileSync(file, "utf8");
  const [first] = await host.call("list_servers");
  await host.call("toggle_favorite", { id: first.id });
  await host.call("toggle_favorite", { id: first.id });
  if (readFileSync(file, "utf8") !== written) throw new Error("the store writes servers.json otherwise than this script");
}

// A page of the test host with the bridge and the measuring script injected
// before the page's own scripts, as the desktop hosts inject theirs.
async function openHostPage(browser, host) {
  const bridge = await (await fetch(`${host.base}/__tessal/bridge.js`, { headers: { "X-Tessal-Token": host.token } })).text();
  const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
  await context.addInitScript({
    content:
      "window.__TESSAL_BENCH_SERVERS__ = {};\n" +
      `window.__TESSAL_HOST__ = { base: "", token: ${JSON.stringify(host.token)} };\n` +
      `${bridge}\n${benchScript}`,
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.goto(`${host.base}/`);
  await page.waitForSelector(".app-shell");
  return { page, context, cdp };
}

// The figures of a page after a garbage collection and a moment's rest.
async function memoryOf(page, cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  return { heap: metrics.JSHeapUsedSize, nodes: metrics.Nodes, resident: rendererResidentBytes() };
}

// The steps in chromium over the test host with `count` servers, then the
// memory of a fresh page that opened the screen once and searched once.
async function measureChromium(browser, count) {
  const dir = mkdtempSync(path.join(tmpdir(), "tessal-servers-page-"));
  const dataDir = path.join(dir, "data");
  writeDataFolder(dataDir, count);
  const host = await startHost(dataDir);
  try {
    if (count > 0) await checkStoreFormat(host, dataDir);
    let figures = null;
    if (count > 0) {
      const { page, context } = await openHostPage(browser, host);
      figures = await page.evaluate((rounds) => window.__TESSAL_BENCH_SERVERS__.run(rounds), rounds);
      await context.close();
    }
    const { page, context, cdp } = await openHostPage(browser, host);
    await page.click('nav a[href="/servers"]');
    const listed = async () => {
      await page.getByText(`${count} of ${count} servers`).waitFor();
      await page.locator('[data-testid="server-list"][aria-busy="false"]').waitFor();
    };
    await listed();
    await page.fill(".toolbar .input", "77");
    await page.fill(".toolbar .input", "");
    await listed();
    const memory = { ...(await memoryOf(page, cdp)), rows: await page.locator(".srv").count() };
    await context.close();
    return { figures, memory };
  } finally {
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The same rows put into a plain page's document at once: the cost of a list
// that draws every row.
async function measurePlain(browser, count) {
  const { servers } = fleet(count);
  const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.setContent(`<!doctype html><style>
    body { margin: 0; font: 13px sans-serif; }
    #list { height: 600px; overflow-y: auto; }
    .srv { display: grid; grid-template-columns: 20px 20px 1fr auto auto auto auto; align-items: center; gap: 8px;
      height: 40px; padding: 0 10px; }
    .name { font-weight: 700; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; min-width: 0; }
    .dot { display: inline-block; width: 8px; height: 8px; border-radius: 50%; }
  </style><div id="list"></div>`);
  const times = [];
  for (let round = 0; round < rounds; round++) {
    times.push(
      await page.evaluate(
        (servers) =>
          new Promise((resolve) => {
            const list = document.getElementById("list");
            list.replaceChildren();
            const start = performance.now();
            const rows = document.createDocumentFragment();
            for (const server of servers) {
              const row = document.createElement("div");
              row.className = "srv";
              row.innerHTML =
                `<span>⠿</span><button>${server.favorite ? "★" : "☆"}</button>` +
                `<span class="name"><span class="dot ${server.status}"></span> <span>${server.name}</span> ` +
                `<span>${server.protocol}</span> <span>${server.address}:${server.port}</span></span><span></span>` +
                `<span>${server.ping === null ? "—" : `${server.ping}ms`}</span>` +
                `<span><button>Test</button><button>Connect</button><button>✕</button></span>`;
              rows.append(row);
            }
            list.append(rows);
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
          }),
        servers,
      ),
    );
  }
  const memory = await memoryOf(page, cdp);
  await page.close();
  return { times, memory };
}

// An empty page's figures: what the browser's renderer costs by itself.
async function measureBlank(browser) {
  const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.setContent("<!doctype html><p>blank</p>");
  const memory = await memoryOf(page, cdp);
  await page.close();
  return memory;
}

const REPORT_LINE =
  /servers screen bench, (\d+) servers: renders ([\d. ]*) ms; keystrokes ([\d. ]*) ms; clears ([\d. ]*) ms; reads ([\d. ]*) ms/;
const numbers = (text) => text.trim().split(" ").filter(Boolean).map(Number);

// The steps in Tessal's GTK window with `count` servers: a fresh home whose
// data folder holds the same store files, every outside endpoint of the
// configuration on loopback, the program in a network namespace with
// loopback alone, on a virtual display; the page reports through the bridge
// and the program logs the figures.
async function measureGtk(count, port) {
  const home = mkdtempSync(path.join(tmpdir(), "tessal-servers-gtk-"));
  const dataDir = path.join(home, "config", "app.tessal.desktop");
  const local = `127.0.0.1:${port + 1}`;
  writeDataFolder(dataDir, count, {
    proxy_port: port,
    theme: "dark",
    language: "en",
    autostart: false,
    minimize_to_tray: true,
    subscription_refresh_hours: 0,
    probe_dns_primary: local,
    probe_dns_secondary: local,
    connectivity_url: `http://${local}/generate_204`,
    ip_echo_host: local,
    leak_check_urls: [`http://${local}/ip`],
    update_manifest_url: `http://${local}/version.json`,
  });
  const log = path.join(dataDir, "tessal-diag.log");
  const child = spawn(
    "unshare",
    ["--net", "--", "sh", "-c", 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x800x24" "$0"', program],
    {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, "config"), TESSAL_BENCH_SERVERS_SCREEN: String(rounds) },
      stdio: ["ignore", "ignore", "ignore"],
      detached: true,
    },
  );
  const exited = new Promise((resolve) => child.on("exit", resolve));
  try {
    const deadline = Date.now() + 60000 + rounds * 10000;
    for (;;) {
      let text = "";
      try {
        text = readFileSync(log, "utf8");
      } catch {
        // Not written yet.
      }
      const found = REPORT_LINE.exec(text);
      if (found) {
        const [renders, keystrokes, clears, reads] = found.slice(2).map(numbers);
        return { servers: Number(found[1]), renders, keystrokes, clears, reads };
      }
      if (child.exitCode !== null) throw new Error(`tessal ended with ${child.exitCode} before its report; see ${log}`);
      if (Date.now() > deadline) throw new Error(`tessal: no report of the Servers screen in time; see ${log}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  } finally {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // Gone already.
    }
    await exited;
    rmSync(home, { recursive: true, force: true });
  }
}

const loadBefore = load();
const results = {};
let browser = null;
if (paths.includes("chromium")) {
  browser = await launchChromium();
  for (const count of counts) {
    results[count] = { ...(await measureChromium(browser, count)), plain: await measurePlain(browser, count) };
  }
  results.none = await measureChromium(browser, 0);
  results.blank = await measureBlank(browser);
}
if (paths.includes("gtk")) {
  const port = await reservePort();
  for (const count of counts) (results[count] ??= {}).gtk = await measureGtk(count, port);
}
const chromiumVersion = browser?.version();
await browser?.close();

console.log(
  `Servers screen through the test host and the core: Debian's chromium ${chromiumVersion ?? "(not run)"}, 900 x 600; ` +
    `Tessal's GTK window (${path.relative(root, program)}${paths.includes("gtk") ? "" : ", not run"}) under Xvfb; ` +
    `${rounds} rounds, ${cpus().length} cores, load average ${loadBefore} before, ${load()} after (1 / 5 / 15 min)\n`,
);
console.log("| step | chromium median | min | max | GTK window median | min | max |\n|---|---|---|---|---|---|---|");
for (const count of counts) {
  const n = count.toLocaleString("en");
  const { figures, gtk, plain } = results[count];
  console.log(`| ${n} servers: link click to drawn list | ${cell(figures?.renders)} | ${cell(gtk?.renders)} |`);
  console.log(`| ${n} servers: search keystroke | ${cell(figures?.keystrokes)} | ${cell(gtk?.keystrokes)} |`);
  console.log(`| ${n} servers: search cleared | ${cell(figures?.clears)} | ${cell(gtk?.clears)} |`);
  console.log(`| ${n} servers: list_servers through the bridge alone | ${cell(figures?.reads)} | ${cell(gtk?.reads)} |`);
  if (plain) console.log(`| plain page, ${n} rows put in at once | ${cell(plain.times)} | — | — | — |`);
}
if (browser) {
  const many = results[10000].memory;
  const none = results.none.memory;
  const { plain } = results[10000];
  console.log("\n| memory in chromium | JS heap used | DOM nodes | renderer (PSS) |\n|---|---|---|---|");
  console.log(`| Servers screen, 10,000 servers (${many.rows} rows drawn) | ${megabytes(many.heap)} | ${many.nodes} | ${megabytes(many.resident)} |`);
  console.log(`| Servers screen, no servers | ${megabytes(none.heap)} | ${none.nodes} | ${megabytes(none.resident)} |`);
  console.log(`| plain page, 10,000 rows | ${megabytes(plain.memory.heap)} | ${plain.memory.nodes} | ${megabytes(plain.memory.resident)} |`);
  console.log(`| an empty page, for scale | ${megabytes(results.blank.heap)} | ${results.blank.nodes} | ${megabytes(results.blank.resident)} |`);
}
