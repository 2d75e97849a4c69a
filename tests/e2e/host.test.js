// Debian's chromium drives the embedded page served by the loopback test host
// (the real application behind HTTP on 127.0.0.1), with the same bridge script
// the desktop hosts inject. Every test also checks that the page's policy
// reported no violation.
import { test } from "node:test";
import assert from "node:assert/strict";

import { api as hostApi, closePage, eventually, hostPerFile, openPage as hostPage, screenshot } from "./support.js";

const run = hostPerFile();
const api = (method, route, body) => hostApi(run.host, method, route, body);
const openPage = (route, options) => hostPage(run.host, route, options);

// The fake tray's menu as [kind, id, label, enabled, checked] rows, a submenu's
// children after it with their labels indented.
function menuRows(menu, depth = 0) {
  return menu.flatMap((item) => [
    [item.kind, item.id, " ".repeat(depth * 2) + item.label, item.enabled, item.checked],
    ...menuRows(item.children ?? [], depth + 1),
  ]);
}

async function waitForTray(check) {
  const deadline = Date.now() + 20000;
  while (true) {
    const tray = await api("GET", "/__test/tray");
    if (check(tray)) return tray;
    if (Date.now() > deadline) assert.fail("the tray never became what was expected: " + JSON.stringify(tray));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// First, before any page has described the menu.
test("the tray starts with the English pair; the page's description replaces it; clicks go to the page", async () => {
  const initial = await api("GET", "/__test/tray");
  assert.deepEqual(
    [initial.id, initial.tooltip, initial.image],
    ["main-tray", "Tessal", "grey"],
  );
  assert.deepEqual(menuRows(initial.menu), [
    ["item", "show_window", "Show Window", true, false],
    ["separator", "", "", true, false],
    ["item", "quit", "Quit", true, false],
  ]);

  const opened = await openPage("/", { onboarded: true });
  const { page } = opened;
  const full = await waitForTray((tray) => tray.menu.length === 12);
  assert.equal(full.image, "grey");
  const presets = ["china-direct", "russian-direct", "block-ads", "bypass-lan"];
  const rows = menuRows(full.menu).map((row) => (row[1].startsWith("preset_") ? [row[0], row[1], row[3], row[4]] : row));
  assert.deepEqual(rows, [
    ["item", "show_window", "Show Window", true, false],
    ["separator", "", "", true, false],
    ["item", "connect_disconnect", "Connect", true, false],
    ["item", "current_server", "Server: None", false, false],
    ["submenu", "", "Servers", true, false],
    ["item", "srv_empty", "  None", false, false],
    ["separator", "", "", true, false],
    ["submenu", "", "Mode", true, false],
    ["check", "mode_tun", "  TUN", true, true],
    ["check", "mode_proxy", "  Proxy", true, false],
    ["submenu", "", "Routing Mode", true, false],
    ["check", "routing_global", "  Global", true, true],
    ["check", "routing_rules", "  Rules", true, false],
    ["check", "routing_direct", "  Direct", true, false],
    ["submenu", "", "Presets", true, false],
    ...presets.map((id) => ["check", "preset_" + id, false, false]),
    ["submenu", "", "Rules", true, false],
    ["item", "rule_empty", "  \u2014", false, false],
    ["separator", "", "", true, false],
    ["item", "quit", "Quit", true, false],
  ]);

  // A description the core refuses leaves the menu as it was.
  const refused = await page.evaluate(() =>
    window.__TESSAL__.invoke("refresh_tray_menu", { data: { connected: "true" } }).catch((error) => "rejected: " + error),
  );
  assert.equal(
    refused,
    'rejected: invalid argument `data` of command `refresh_tray_menu`: invalid type: string "true", expected a boolean',
  );
  assert.deepEqual((await api("GET", "/__test/tray")).menu, full.menu);

  // A click the core does not handle itself reaches the page, which acts on it.
  await page.evaluate(async () => {
    window.__actions = [];
    await window.__TESSAL__.listen("tray-action", (id) => window.__actions.push(id));
  });
  await api("POST", "/__test/tray/click", { id: "show_window" });
  await api("POST", "/__test/tray/click", { id: "mode_proxy" });
  const proxyChecked = (tray) =>
    tray.menu.find((item) => item.label === "Mode")?.children.find((item) => item.id === "mode_proxy")?.checked;
  await waitForTray((tray) => proxyChecked(tray) === true);
  assert.equal((await page.evaluate(() => window.__TESSAL__.invoke("get_config"))).tun_mode, false);
  await api("POST", "/__test/tray/click", { id: "mode_tun" });
  await waitForTray((tray) => proxyChecked(tray) === false);
  assert.deepEqual(await page.evaluate(() => window.__actions), ["mode_proxy", "mode_tun"]);
  await closePage(opened);
});

test("invoke answers with the core's reply or its error text", async () => {
  const opened = await openPage("/");
  const { page } = opened;
  const config = await page.evaluate(() => window.__TESSAL__.invoke("get_config"));
  assert.equal(config.proxy_port, 1080);
  assert.equal(config.routing_mode, "global");
  assert.deepEqual(await page.evaluate(() => window.__TESSAL__.invoke("list_servers", {})), []);
  const failure = await page.evaluate(() => window.__TESSAL__.invoke("Get_config").catch((error) => "rejected: " + error));
  assert.equal(failure, "rejected: command Get_config not found");
  // Bytes in place of arguments: refused by a command that reads one, ignored by one that reads none.
  const bytes = await page.evaluate(() =>
    window.__TESSAL__.invoke("delete_server", new Uint8Array([0, 255])).catch((error) => "rejected: " + error),
  );
  assert.equal(
    bytes,
    "rejected: invalid argument `id` of command `delete_server`: command delete_server expected a value for the key id, but the call carried a bytes payload",
  );
  assert.deepEqual(await page.evaluate(() => window.__TESSAL__.invoke("list_servers", new Uint8Array([1]))), []);
  assert.equal(await page.evaluate(() => window.__TESSAL__.app.getVersion()), "0.2.0");
  assert.equal(await page.evaluate(() => window.__TESSAL__.isDesktopHost), true);
  await screenshot(page, "test-host-page");
  await closePage(opened);
});

test("events of the core reach the page's listeners by name, and unlisten stops them", async () => {
  const opened = await openPage("/");
  const { page } = opened;
  await page.evaluate(async () => {
    window.__got = [];
    window.__unlisten = await window.__TESSAL__.listen("subscription-truncated", (payload) => window.__got.push(payload));
    await window.__TESSAL__.listen("traffic-stats", () => window.__got.push("wrong event"));
    window.__states = [];
    await window.__TESSAL__.listen("connection-state-changed", (state) => window.__states.push(state));
  });
  const payload = { subscription_id: "sub-1", kept: 1000, dropped: 5 };
  await api("POST", "/__test/emit", { event: "subscription-truncated", payload });
  await page.waitForFunction(() => window.__got.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__got), [payload]);

  await page.evaluate(() => window.__unlisten());
  await api("POST", "/__test/emit", { event: "subscription-truncated", payload });
  await api("POST", "/__test/emit", { event: "connection-state-changed", payload: "Connecting" });
  await page.waitForFunction(() => window.__states.includes("Connecting"));
  assert.equal(await page.evaluate(() => window.__got.length), 1);
  await closePage(opened);
});

test("a reload on a client-side route gets the page again", async () => {
  const opened = await openPage("/servers");
  const { page } = opened;
  assert.equal(await page.title(), "Tessal");
  await page.reload();
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  assert.equal(await page.title(), "Tessal");
  const response = await fetch(run.host.base + "/settings/");
  assert.equal(response.status, 200);
  assert.match(response.headers.get("content-security-policy"), /script-src 'self' 'sha256-/);
  await closePage(opened);
});

test("the opener takes https only; tray clicks reach the page; closing hides the window", async () => {
  const opened = await openPage("/");
  const { page } = opened;
  const refused = await page.evaluate(() =>
    window.__TESSAL__.opener.openUrl("file:///etc/passwd").catch((error) => "rejected: " + error),
  );
  assert.match(refused, /^rejected: opening "file:\/\/\/etc\/passwd" is not allowed/);
  await page.evaluate(() => window.__TESSAL__.opener.openUrl("https://example.org/download"));
  assert.deepEqual((await api("GET", "/__test/opener")).opened, ["https://example.org/download"]);

  assert.equal(await page.evaluate(() => window.__TESSAL__.autostart.isEnabled()), false);
  await page.evaluate(() => window.__TESSAL__.autostart.enable());
  assert.deepEqual(await api("GET", "/__test/autostart"), { enabled: true });

  const window = await api("GET", "/__test/window");
  assert.deepEqual(
    [window.label, window.title, window.width, window.height, window.min_width, window.min_height, window.visible],
    ["main", "Tessal", 900, 600, 800, 600, true],
  );
  await api("POST", "/__test/window/close");
  assert.equal((await api("GET", "/__test/window")).visible, false);
  await api("POST", "/__test/tray/click", { id: "show_window" });
  assert.equal((await api("GET", "/__test/window")).visible, true);

  await page.evaluate(async () => {
    window.__actions = [];
    await window.__TESSAL__.listen("tray-action", (id) => window.__actions.push(id));
  });
  await api("POST", "/__test/tray/click", { id: "connect_disconnect" });
  await page.waitForFunction(() => window.__actions.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__actions), ["connect_disconnect"]);
  await closePage(opened);
});

test("the API refuses requests without the run's token", async () => {
  for (const route of ["/__tessal/bridge.js", "/__test/window", "/__tessal/events"]) {
    const response = await fetch(run.host.base + route, { headers: { "X-Tessal-Token": "0".repeat(run.host.token.length) } });
    assert.equal(response.status, 403, route);
  }
  const call = await fetch(run.host.base + "/__tessal/call", { method: "POST", body: '{"kind":"invoke","command":"get_config"}' });
  assert.equal(call.status, 403);
});

test("a first start shows the wizard; after it every screen draws within the page's policy", async () => {
  const opened = await openPage("/");
  const { page } = opened;
  await page.getByRole("heading", { name: "Welcome to Tessal" }).waitFor();
  await page.getByRole("button", { name: "Get Started" }).click();
  await page.getByRole("button", { name: "Skip" }).click();
  await page.getByRole("button", { name: "Start Using Tessal" }).click();
  await page.locator(".app-shell").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tessal_onboarding_done")), "true");
  const screens = [
    ["Servers", "Servers"],
    ["Subscriptions", "Subscriptions"],
    ["Rules", "Routing Rules"],
    ["Logs", "Logs"],
    ["Settings", "Settings"],
    ["About", "About Tessal"],
    ["Main", null],
  ];
  for (const [link, heading] of screens) {
    await page.getByRole("link", { name: link, exact: true }).click();
    if (heading) await page.getByRole("heading", { level: 1, name: heading }).waitFor();
    else await page.locator(".connect-pill").waitFor();
    // The host answers the version; the build date waits for the full command table.
    if (link === "About") {
      const line = page.getByTestId("version-line");
      await eventually(async () => /^Version: 0\.2\.0/.test(await line.innerText()), "the version line");
    }
    await screenshot(page, `test-host-${link.toLowerCase()}`);
  }
  await closePage(opened);
});

test("quit from the tray ends the process with 0 and the exit line", async () => {
  await api("POST", "/__test/tray/click", { id: "quit" });
  assert.equal(await run.host.exited, 0);
  assert.match(run.host.stderr, /\[tessal\] Cleaned up sing-box on exit\n/);
});
