// The Servers screen at scale in Debian's chromium: with 1,000 and 10,000
// servers, the time from the click on the sidebar's Servers link until the
// list is drawn, a search keystroke and the clearing of the search (each up
// to the frame after the change), and the page's memory with 10,000 servers
// listed; beside it, a plain page that puts the same rows in its document
// at once, for comparison. The page is the build output on the loopback
// server with a stand-in bridge.
//
// Run after the page's build: npm --prefix ui run build && node tools/bench/servers_page.mjs
// TESSAL_BENCH_ROUNDS sets the rounds (10 by default).

import { readFileSync, readdirSync } from "node:fs";

import { launchChromium, servePage } from "../../ui/scripts/loopback.mjs";

const rounds = Number(process.env.TESSAL_BENCH_ROUNDS ?? 10);
const port = 4192;
const protocols = ["vless", "vmess", "trojan", "ss", "hysteria2", "tuic"];
const cities = ["Amsterdam", "Berlin", "Cairo", "Dublin", "Espoo"];

// `count` servers in subscriptions of 1,000 (at least two), a few added by hand.
function fleet(count) {
  const feeds = Math.max(2, Math.ceil(count / 1000));
  const servers = Array.from({ length: count }, (_, i) => ({
    id: `srv-${i}`,
    name: `Node ${String(i).padStart(5, "0")} ${cities[i % cities.length]}`,
    address: `node-${i}.example.net`,
    port: 443 + (i % 50),
    protocol: protocols[i % protocols.length],
    subscription_id: i % 250 === 0 ? null : `sub-${i % feeds}`,
    ping: i % 7 === 0 ? null : 20 + ((i * 37) % 400),
    status: i % 11 === 0 ? "unavailable" : "available",
    added_at: "2026-08-01T10:00:00Z",
    favorite: i % 997 === 0,
  }));
  const subscriptions = Array.from({ length: feeds }, (_, i) => ({
    id: `sub-${i}`,
    name: `Feed ${i}`,
    url: `https://feeds.example.com/${i}`,
    format: "base64",
    last_updated: "",
    auto_update_interval: 6,
    group_tag: "",
  }));
  return { servers, subscriptions };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const row = (label, values) =>
  `| ${label} | ${median(values).toFixed(1)} ms | ${Math.min(...values).toFixed(1)} ms | ${Math.max(...values).toFixed(1)} ms |`;
const megabytes = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;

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

// Installed before the page's scripts: the bridge and a timer that runs
// `act` and resolves with the time until `done()` holds and the next frame
// has been produced.
function installBridge({ servers, subscriptions }) {
  localStorage.setItem("tessal_onboarding_done", "true");
  const replies = {
    get_config: {
      proxy_port: 1080, theme: "dark", language: "en", autostart: false, minimize_to_tray: true, routing_mode: "global",
      last_server_id: null, tun_mode: true, dns_remote: "1.1.1.1", dns_direct: "77.88.8.8", dns_hijack: false,
      subscription_refresh_hours: 0,
    },
    list_servers: servers,
    list_subscriptions: subscriptions,
    get_connection_state: "Disconnected",
    get_preset_rulesets: [],
    list_routing_rules: [],
    refresh_tray_menu: null,
    check_for_updates: null,
    get_memory_stats: { rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" },
  };
  window.__TESSAL__ = {
    invoke: async (command) => (command in replies ? structuredClone(replies[command]) : Promise.reject(`command ${command} not found`)),
    listen: () => () => {},
  };
  window.__timeUntil = (act, done) =>
    new Promise((resolve) => {
      const start = performance.now();
      const finish = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      const observer = new MutationObserver(() => {
        if (done()) {
          observer.disconnect();
          finish();
        }
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      act();
      if (done()) {
        observer.disconnect();
        finish();
      }
    });
}

// Types `text` into the search field; resolves with the time until the list changed and was drawn.
function typeSearch(text) {
  const field = document.querySelector(".toolbar .input");
  const list = () => document.querySelector('[data-testid="server-list"]').textContent;
  const before = list();
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  return window.__timeUntil(
    () => {
      setValue.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    },
    () => list() !== before,
  );
}

async function measureScreen(browser, count) {
  const data = fleet(count);
  const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.addInitScript(installBridge, data);
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector(".app-shell");
  const renders = [];
  const keystrokes = [];
  const clears = [];
  const counted = `${count} of ${count} servers`;
  for (let round = 0; round < rounds; round++) {
    await page.click('nav a[href="/"]');
    await page.waitForSelector(".connect-pill");
    renders.push(
      await page.evaluate(
        (counted) =>
          window.__timeUntil(
            () => document.querySelector('nav a[href="/servers"]').click(),
            () => document.querySelector(".srv") !== null && document.body.textContent.includes(counted),
          ),
        counted,
      ),
    );
    // "7" leaves the grouped view for a flat list, "77" narrows it; then the field is emptied.
    for (const text of ["7", "77"]) keystrokes.push(await page.evaluate(typeSearch, text));
    clears.push(await page.evaluate(typeSearch, ""));
  }
  await page.close();
  return { renders, keystrokes, clears };
}

// The figures of a page after a garbage collection and a moment's rest.
async function memoryOf(page, cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  return { heap: metrics.JSHeapUsedSize, nodes: metrics.Nodes, resident: rendererResidentBytes() };
}

// A fresh page that opens the Servers screen once with `count` servers and
// searches once, as a user would.
async function screenMemory(browser, count) {
  const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.addInitScript(installBridge, fleet(count));
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector(".connect-pill");
  await page.click('nav a[href="/servers"]');
  await page.getByText(`${count} of ${count} servers`).waitFor();
  await page.fill(".toolbar .input", "77");
  await page.fill(".toolbar .input", "");
  await page.getByText(`${count} of ${count} servers`).waitFor();
  const memory = { ...(await memoryOf(page, cdp)), rows: await page.locator(".srv").count() };
  await page.close();
  return memory;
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

const server = await servePage(port);
const browser = await launchChromium();
try {
  console.log(`Servers screen, Debian's chromium ${browser.version()}, 900 x 600, ${rounds} rounds\n`);
  console.log("| step | median | min | max |\n|---|---|---|---|");
  const results = {};
  for (const count of [1000, 10000]) {
    results[count] = { screen: await measureScreen(browser, count), plain: await measurePlain(browser, count) };
    const { screen, plain } = results[count];
    const n = count.toLocaleString("en");
    console.log(row(`Servers screen, ${n} servers: link click to drawn list`, screen.renders));
    console.log(row(`plain page, ${n} rows put in at once`, plain.times));
    console.log(row(`Servers screen, ${n} servers: search keystroke`, screen.keystrokes));
    console.log(row(`Servers screen, ${n} servers: search cleared`, screen.clears));
  }
  const blank = await measureBlank(browser);
  const none = await screenMemory(browser, 0);
  const many = await screenMemory(browser, 10000);
  console.log("\n| memory with 10,000 servers | JS heap used | DOM nodes | renderer (PSS) |\n|---|---|---|---|");
  const { plain } = results[10000];
  console.log(`| Servers screen, 10,000 servers (${many.rows} rows drawn) | ${megabytes(many.heap)} | ${many.nodes} | ${megabytes(many.resident)} |`);
  console.log(`| Servers screen, no servers | ${megabytes(none.heap)} | ${none.nodes} | ${megabytes(none.resident)} |`);
  console.log(`| plain page, 10,000 rows | ${megabytes(plain.memory.heap)} | ${plain.memory.nodes} | ${megabytes(plain.memory.resident)} |`);
  console.log(`| an empty page, for scale | ${megabytes(blank.heap)} | ${blank.nodes} | ${megabytes(blank.resident)} |`);
} finally {
  await browser.close();
  server.kill();
}
