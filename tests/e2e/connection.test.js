// The Main screen connected for real: the sing-box stand-in as the engine, the
// system proxy in the host's scratch store, traffic relayed to a loopback
// server, the leak check asking a loopback IP-echo service, a switch from the
// favourites checked at the engine's controller, an engine that dies, a
// second connect refused, the favourites' drag order kept by the core, and
// the diagnostics report of a running connection.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { get as httpGet } from "node:http";

import {
  api,
  closePage,
  eventually,
  invoke,
  openPage,
  readStore,
  reservePort,
  serverRecord,
  startFeed,
  startHost,
  startListener,
  stopHost,
} from "./support.js";

// Three favourites whose addresses answer a TCP connect.
const CITIES = [
  ["oslo", "Oslo"],
  ["paris", "Paris"],
  ["quito", "Quito"],
];
let listeners = [];
let web;
let proxyPort;
const run = { host: null };

before(async () => {
  listeners = await Promise.all(CITIES.map(() => startListener()));
  // A page to fetch through the engine, and the leak check's IP-echo service,
  // which reports the same public address whichever way it is asked: in proxy
  // mode that is a leak.
  web = await startFeed({ "/big": "x".repeat(256 * 1024), "/ip": "198.51.100.23\n" });
  proxyPort = await reservePort();
  const servers = CITIES.map(([id, name], i) =>
    serverRecord(id, name, { address: "127.0.0.1", port: listeners[i].port, favorite: true }),
  );
  run.host = await startHost({ "servers.json": { servers } }, { ipEcho: [loopback("/ip")] });
});

after(async () => {
  await stopHost(run.host);
  await Promise.all(listeners.map((l) => l.close()));
  await web?.close();
});

const loopback = (route) => web.url(route).replace("feed.test", "127.0.0.1");
const toast = (page, text) => page.getByRole("status").filter({ hasText: text });
const power = (page, caption) => page.locator(".connect-pill").and(page.getByRole("button", { name: caption, exact: true }));
const favoriteNames = (page) => page.locator(".srv .name").allInnerTexts();
const systemProxy = () => api(run.host, "GET", "/__test/system-proxy");

/** The page at `route` with proxy mode and `serverId` as the last server used. */
async function openConnectable(route, serverId) {
  const opened = await openPage(run.host, route, { onboarded: true });
  // A flow that failed half-way leaves no connection to the next one.
  if ((await invoke(opened.page, "get_connection_state")) !== "Disconnected") await invoke(opened.page, "disconnect");
  const config = await invoke(opened.page, "get_config");
  await invoke(opened.page, "update_config", {
    config: { ...config, tun_mode: false, proxy_port: proxyPort, last_server_id: serverId },
  });
  await opened.page.reload();
  return opened;
}

/** Fetches through the engine's HTTP inbound until `done()` holds. */
async function browseUntil(httpPort, done, what) {
  const fetchOnce = () =>
    new Promise((resolve, reject) => {
      const request = httpGet({ host: "127.0.0.1", port: httpPort, path: loopback("/big"), agent: false }, (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
      });
      request.on("error", reject);
    });
  await eventually(async () => {
    assert.equal(await fetchOnce(), 200);
    return done();
  }, what);
}

/** The engine's selector as its controller reports it, and the tag of each server. */
async function engineSelector(host) {
  const document = readStore(host, "sing-box-config.json");
  const { external_controller: controller, secret } = document.experimental.clash_api;
  const response = await fetch(`http://${controller}/proxies/proxy-out`, {
    headers: secret ? { Authorization: `Bearer ${secret}` } : {},
  });
  assert.equal(response.status, 200);
  const tags = Object.fromEntries(
    document.outbounds.filter((o) => o.server === "127.0.0.1").map((o) => [o.server_port, o.tag]),
  );
  return { now: (await response.json()).now, tagOf: (index) => tags[listeners[index].port] };
}

/** Connects with the power button; a connect that does not finish fails with what the core says. */
async function connectByPower(page) {
  await power(page, "Connect").click();
  try {
    await power(page, "Disconnect").waitFor({ timeout: 45000 });
  } catch (error) {
    const alerts = await page.getByRole("alert").allInnerTexts();
    const state = await invoke(page, "get_connection_state");
    const logs = (await invoke(page, "get_logs")).slice(0, 5).map((entry) => entry.message);
    assert.fail(`no connection: ${error.message}; page ${JSON.stringify(alerts)}; core ${JSON.stringify(state)}; log ${JSON.stringify(logs)}; host ${run.host.stderr.slice(-2000)}`);
  }
}

async function disconnect(page) {
  await power(page, "Disconnect").click();
  await power(page, "Connect").waitFor();
  assert.equal(await invoke(page, "get_connection_state"), "Disconnected");
}

test("the power button connects in proxy mode and disconnects, with traffic, session time, system proxy and the leak warning", async () => {
  const before = await systemProxy();
  const opened = await openConnectable("/", "oslo");
  const { page } = opened;
  await page.locator(".connect-meta").getByText("Oslo").waitFor();
  assert.equal(await page.locator(".connect-traffic").count(), 0);

  await connectByPower(page);
  assert.equal(await page.locator(".connect-caption.on").textContent(), "Disconnect");
  assert.equal(await page.locator(".power-wrap.on").count(), 1);
  assert.equal(await invoke(page, "get_connection_state"), "Connected");

  // The core points the system proxy at the engine's local ports.
  const ports = await invoke(page, "get_active_ports");
  const proxy = await systemProxy();
  assert.equal(proxy.ProxyEnable, 1);
  assert.equal(proxy.ProxyServer, `http=127.0.0.1:${ports.http};https=127.0.0.1:${ports.http};socks=127.0.0.1:${ports.socks}`);
  assert.equal(await invoke(page, "check_proxy_conflict"), true);
  assert.equal(readStore(run.host, "config.json").last_server_id, "oslo");
  await eventually(async () => (await api(run.host, "GET", "/__test/tray")).image === "green", "the tray turns green");

  // The leak check runs after the connect; both ways the echo service saw the same
  // address, so the core warns.
  await toast(page, "Traffic may be leaking outside the proxy").waitFor();
  assert.ok(web.hits["/ip"] >= 2, "asked through the engine and directly");

  // Traffic through the engine shows as a speed and a sparkline; the session time runs.
  await browseUntil(ports.http, async () => /KB\/s|MB\/s/.test(await page.locator(".connect-traffic").innerText()), "a download speed");
  assert.equal(await page.getByTestId("sparkline").locator("polyline").count(), 1);
  await eventually(async () => /^Session: 00:00:0[1-9]$/.test(await page.getByText(/^Session: /).innerText()), "the session time");

  // A reload of the page finds the core connected and counts the session afresh.
  await page.reload();
  await power(page, "Disconnect").waitFor();
  await page.locator(".connect-meta").getByText("Oslo").waitFor();
  assert.match(await page.getByText(/^Session: /).innerText(), /^Session: 00:00:0[01]$/);

  await disconnect(page);
  assert.equal(await page.locator(".connect-traffic").count(), 0);
  assert.equal(await page.getByText(/^Session: /).count(), 0);
  assert.deepEqual(await systemProxy(), before, "the saved system proxy is back");
  assert.equal(await invoke(page, "check_proxy_conflict"), false);
  const { sessions } = readStore(run.host, "stats.json");
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].server_name, "Oslo");
  assert.ok(sessions[0].download >= 256 * 1024, `the session counted the download: ${sessions[0].download}`);
  await closePage(opened);
});

test("while connected the upstream banner and tray colour follow the upstream, and a favourite's Switch moves the engine's selector and the stored last server", async () => {
  const opened = await openConnectable("/", "oslo");
  const { page } = opened;
  await connectByPower(page);
  const oslo = page.locator(".srv").filter({ hasText: "Oslo" });
  const paris = page.locator(".srv").filter({ hasText: "Paris" });
  assert.equal(await oslo.getByRole("button").innerText(), "Selected");
  let selector = await engineSelector(run.host);
  assert.equal(selector.now, selector.tagOf(0));

  // An upstream that stops answering shows the banner and turns the tray red; the banner only informs.
  await eventually(async () => (await api(run.host, "GET", "/__test/tray")).image === "green", "the tray shows the connection");
  await api(run.host, "POST", "/__test/emit", { event: "upstream-status-changed", payload: "down" });
  const banner = page.getByRole("alert").filter({ hasText: "Server not responding. Tunnel kept open to avoid leaking your real IP. Switch server?" });
  await banner.waitFor();
  await eventually(async () => (await api(run.host, "GET", "/__test/tray")).image === "red", "the tray turns red");
  assert.equal(await invoke(page, "get_connection_state"), "Connected");
  await api(run.host, "POST", "/__test/emit", { event: "upstream-status-changed", payload: "ok" });
  await banner.waitFor({ state: "detached" });
  await eventually(async () => (await api(run.host, "GET", "/__test/tray")).image === "green", "the tray turns green again");

  await paris.getByRole("button", { name: "Switch" }).click();
  await toast(page, "Switched to \u2068Paris\u2069.").waitFor();
  await page.locator(".connect-meta").getByText("Paris").waitFor();
  assert.equal(await paris.getByRole("button").innerText(), "Selected");
  assert.equal(await oslo.getByRole("button").innerText(), "Switch");
  selector = await engineSelector(run.host);
  assert.equal(selector.now, selector.tagOf(1));
  assert.equal(await invoke(page, "get_connection_state"), "Connected");
  assert.equal(readStore(run.host, "config.json").last_server_id, "paris");
  const messages = (await invoke(page, "get_logs")).map((entry) => entry.message);
  assert.ok(messages.some((m) => m.startsWith("Switched to server Paris")), messages.join(" | "));

  await disconnect(page);
  await closePage(opened);
});

test("a diagnostics run while connected saves the report and says where", async () => {
  const opened = await openConnectable("/", "quito");
  const { page } = opened;
  await connectByPower(page);
  await page.getByRole("link", { name: "Logs", exact: true }).click();
  await page.getByRole("button", { name: "Run Diagnostics" }).click();
  const saved = toast(page, "Diagnostics saved to:");
  await saved.waitFor({ timeout: 60000 });
  const path = /Diagnostics saved to:\s*(\S+\.json)/.exec(await saved.innerText())?.[1];
  assert.ok(path?.startsWith(`${run.host.dataDir}/diagnostics/`), path);
  assert.ok(existsSync(path));
  // The report describes the running connection, with the controller secret masked.
  const report = JSON.parse(readFileSync(path, "utf8"));
  assert.deepEqual(
    [report.connection_state, report.active_server?.name, report.sidecar_status.status],
    ["Connected", "Quito", "Running"],
  );
  assert.deepEqual(
    report.port_checks.map((check) => [check.description, check.listening]),
    [
      ["SOCKS5 proxy", true],
      ["HTTP proxy", true],
      ["sing-box clash-api", true],
    ],
  );
  assert.match(report.clash_api_response, /^HTTP 200 OK/);
  const { secret } = readStore(run.host, "sing-box-config.json").experimental.clash_api;
  assert.ok(!report.singbox_config.includes(secret), "the secret stays out of the report");
  assert.equal(JSON.parse(report.singbox_config).experimental.clash_api.secret, "***");
  await page.getByRole("button", { name: "Run Diagnostics" }).waitFor();
  assert.equal(await invoke(page, "get_connection_state"), "Connected");

  await page.getByRole("link", { name: "Main", exact: true }).click();
  await disconnect(page);
  await closePage(opened);
});

/** The process id of the engine the host started (its sing-box child). */
function enginePid(host) {
  const children = execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(host.child.pid)], { encoding: "utf8" });
  const engines = children
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .filter(([, name]) => name === "sing-box");
  assert.equal(engines.length, 1, children);
  return Number(engines[0][0]);
}

test("an engine that dies while connected is reported, the system proxy given back, and the power button connects again", async () => {
  const before = await systemProxy();
  const opened = await openConnectable("/", "oslo");
  const { page } = opened;
  await connectByPower(page);
  assert.equal((await systemProxy()).ProxyEnable, 1);

  process.kill(enginePid(run.host), "SIGKILL");
  await toast(page, "Connection lost. Select another server or reconnect.").waitFor();
  await power(page, "Error").waitFor();
  await page.getByRole("alert").getByText("Connection lost. Select another server or reconnect.").waitFor();
  assert.equal(await page.locator(".connect-traffic").count(), 0);
  // The traffic poll gives the connection up after ten failed samples.
  await eventually(async () => {
    const state = await invoke(page, "get_connection_state");
    return typeof state === "object" && state.Error === "sing-box process died";
  }, "the core's connection error");
  await eventually(async () => JSON.stringify(await systemProxy()) === JSON.stringify(before), "the system proxy given back");

  // The caption reads Error, but the button still connects.
  await power(page, "Error").click();
  await power(page, "Disconnect").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await invoke(page, "get_connection_state"), "Connected");
  assert.equal((await systemProxy()).ProxyEnable, 1);
  await disconnect(page);
  await closePage(opened);
});

test("a second click before the Connecting event is refused by the core in a toast, and the screen stays the connection's", async () => {
  const opened = await openConnectable("/", "paris");
  const { page } = opened;
  await power(page, "Connect").waitFor();
  // Both clicks land before any event of the core can arrive.
  await page.evaluate(() => {
    const button = document.querySelector(".connect-pill");
    button.click();
    button.click();
  });
  // The toast stays long after the refusal, whenever that arrives.
  await toast(page, "Connection attempt already in progress, please wait").waitFor();
  await power(page, "Disconnect").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await invoke(page, "get_connection_state"), "Connected");
  await disconnect(page);
  await closePage(opened);
});

test("a favourite's Connect while disconnected connects to that server at once", async () => {
  const opened = await openConnectable("/", "oslo");
  const { page } = opened;
  const quito = page.locator(".srv").filter({ hasText: "Quito" });
  await quito.getByRole("button", { name: "Connect" }).click();
  await power(page, "Disconnect").waitFor();
  await page.locator(".connect-meta").getByText("Quito").waitFor();
  assert.equal(await quito.getByRole("button").innerText(), "Selected");
  const selector = await engineSelector(run.host);
  assert.equal(selector.now, selector.tagOf(2));
  assert.equal(readStore(run.host, "config.json").last_server_id, "quito");
  await disconnect(page);
  await closePage(opened);
});

test("favourites reordered by their grip stay in the core's order, also after a reload", async () => {
  const opened = await openConnectable("/", "oslo");
  const { page } = opened;
  await eventually(async () => (await favoriteNames(page)).length === 3, "three favourites");
  assert.deepEqual(await favoriteNames(page), ["Oslo", "Paris", "Quito"]);

  // The first row onto the upper half of the third: second, third, first.
  const grip = await page.locator(".srv .grip").first().boundingBox();
  const third = await page.locator(".srv").nth(2).boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x + grip.width / 2, third.y + third.height / 4, { steps: 8 });
  await page.mouse.up();
  await eventually(async () => JSON.stringify(await favoriteNames(page)) === JSON.stringify(["Paris", "Quito", "Oslo"]), "the new order");
  assert.deepEqual(
    (await invoke(page, "list_servers")).map((s) => s.id),
    ["paris", "quito", "oslo"],
  );
  assert.deepEqual(readStore(run.host, "servers.json").servers.map((s) => s.id), ["paris", "quito", "oslo"]);

  // A release on the row it started from sends nothing.
  const first = await page.locator(".srv .grip").first().boundingBox();
  await page.mouse.move(first.x + 2, first.y + 2);
  await page.mouse.down();
  await page.mouse.move(first.x + 4, first.y + 3, { steps: 2 });
  await page.mouse.up();

  await page.reload();
  await eventually(async () => (await favoriteNames(page)).length === 3, "the favourites after the reload");
  assert.deepEqual(await favoriteNames(page), ["Paris", "Quito", "Oslo"]);
  await closePage(opened);
});
