// Measures the Servers screen with 1,000 servers in Debian's chromium: the
// time from the click on its sidebar link until the rows are drawn, and the
// time from a keystroke in the search field until the filtered list is drawn
// (each up to the frame after the change, so style, layout and paint are
// inside). The page is the build output on the loopback server with a
// stand-in bridge. Run after `npm run build`: node scripts/measure-servers.mjs

import { launchChromium, servePage } from "./loopback.mjs";

const rounds = Number(process.env.TESSAL_MEASURE_ROUNDS ?? 15);
const port = 4191;
const SERVERS = 1000;

const protocols = ["vless", "vmess", "trojan", "ss", "hysteria2", "tuic"];
const servers = Array.from({ length: SERVERS }, (_, i) => ({
  id: `srv-${i}`,
  name: `Node ${String(i).padStart(4, "0")} ${["Amsterdam", "Berlin", "Cairo", "Dublin", "Espoo"][i % 5]}`,
  address: `node-${i}.example.net`,
  port: 443 + (i % 50),
  protocol: protocols[i % protocols.length],
  // Four subscriptions and a few servers added by hand.
  subscription_id: i % 25 === 0 ? null : `sub-${i % 4}`,
  ping: i % 7 === 0 ? null : 20 + ((i * 37) % 400),
  status: i % 11 === 0 ? "unavailable" : "available",
  added_at: "2026-08-01T10:00:00Z",
  favorite: i % 97 === 0,
}));
const subscriptions = [0, 1, 2, 3].map((i) => ({
  id: `sub-${i}`,
  name: `Feed ${i}`,
  url: `https://feeds.example.com/${i}`,
  format: "base64",
  last_updated: "",
  auto_update_interval: 6,
  group_tag: "",
}));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const describe = (values) =>
  `median ${median(values).toFixed(1)} ms, min ${Math.min(...values).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms`;

const server = await servePage(port);
const browser = await launchChromium();

try {
  const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  await page.addInitScript(
    ({ servers, subscriptions }) => {
      localStorage.setItem("tessal_onboarding_done", "true");
      const replies = {
        get_config: { proxy_port: 1080, theme: "dark", language: "en", autostart: false, minimize_to_tray: true, routing_mode: "global",
          last_server_id: null, tun_mode: true, dns_remote: "1.1.1.1", dns_direct: "77.88.8.8", dns_hijack: false, subscription_refresh_hours: 0 },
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
      // Runs `act` and resolves with the time until `done()` holds and the
      // frame after it has been produced.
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
    },
    { servers, subscriptions },
  );
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector(".app-shell");

  const renders = [];
  const keystrokes = [];
  for (let round = 0; round < rounds; round++) {
    await page.click('nav a[href="/"]');
    await page.waitForSelector(".connect-pill");
    renders.push(
      await page.evaluate(
        (total) =>
          window.__timeUntil(
            () => document.querySelector('nav a[href="/servers"]').click(),
            () => document.querySelectorAll(".srv").length === total,
          ),
        SERVERS,
      ),
    );
    // One keystroke that leaves the grouped view for a filtered flat list,
    // and one that narrows it further; then the field is emptied again.
    for (const text of ["7", "77"]) {
      keystrokes.push(
        await page.evaluate((text) => {
          const field = document.querySelector(".toolbar .input");
          const before = document.querySelector('[data-testid="server-list"]').textContent;
          const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          return window.__timeUntil(
            () => {
              setValue.call(field, text);
              field.dispatchEvent(new Event("input", { bubbles: true }));
            },
            () => document.querySelector('[data-testid="server-list"]').textContent !== before,
          );
        }, text),
      );
    }
    await page.fill(".toolbar .input", "");
  }
  console.log(`Servers screen with ${SERVERS} servers, ${rounds} rounds:`);
  console.log(`  render (link click to drawn rows): ${describe(renders)}`);
  console.log(`  search keystroke (input to drawn list): ${describe(keystrokes)}`);
} finally {
  await browser.close();
  server.kill();
}
