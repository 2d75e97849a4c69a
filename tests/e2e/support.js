// What every browser test file shares: one loopback test host (the real
// application behind HTTP on 127.0.0.1) over a scratch data folder, Debian's
// chromium, pages with the bridge injected before their own scripts as the
// desktop hosts do, and a record of every policy violation and page error.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const hostBinary =
  process.env.TESSAL_TEST_HOST ?? path.join(here, "../../build/linux/src/testing/test_host/tessal_test_host");
export const screenshots = process.env.TESSAL_E2E_SCREENSHOTS ?? path.join(here, "../../build/reports/e2e");

/**
 * Starts a test host. `files` are store files (name to JSON value) written
 * into the data folder first, as an earlier run would have left them;
 * `ipEcho` are the addresses the leak check asks after a connect.
 */
export async function startHost(files = {}, { ipEcho = [] } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "tessal-e2e-"));
  const dataDir = path.join(root, "data");
  mkdirSync(dataDir, { recursive: true });
  for (const [name, value] of Object.entries(files)) {
    writeFileSync(path.join(dataDir, name), JSON.stringify(value, null, 2));
  }
  const args = ["--data-dir", dataDir, ...ipEcho.flatMap((url) => ["--ip-echo", url])];
  const child = spawn(hostBinary, args, { stdio: ["ignore", "pipe", "pipe"] });
  const host = { child, root, dataDir, stderr: "" };
  child.stderr.on("data", (chunk) => (host.stderr += chunk));
  host.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  ({ base: host.base, token: host.token } = await new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error("the test host did not start: " + host.stderr)), 20000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = /^tessal-test-host (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)$/m.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ base: match[1], token: match[2] });
      }
    });
    child.on("error", reject);
  }));
  host.browser = await chromium.launch({
    executablePath: process.env.TESSAL_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return host;
}

/**
 * One host for the calling test file: started before its first test with
 * `files` (as startHost takes them), stopped after its last. The host is
 * `ref.host` once started.
 */
export function hostPerFile(files = {}) {
  const ref = { host: null };
  before(async () => {
    ref.host = await startHost(files);
  });
  after(async () => {
    await stopHost(ref.host);
  });
  return ref;
}

/** A store file of the host's data folder, parsed. */
export function readStore(host, name) {
  return JSON.parse(readFileSync(path.join(host.dataDir, name), "utf8"));
}

export async function stopHost(host) {
  if (!host) return;
  await host.browser?.close();
  if (host.child.exitCode === null) host.child.kill();
  await host.exited;
  rmSync(host.root, { recursive: true, force: true });
}

/** A call to the test host's own endpoints (the fake window, tray, opener...). */
export async function api(host, method, route, body) {
  const response = await fetch(host.base + route, {
    method,
    headers: { "X-Tessal-Token": host.token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.equal(response.status, 200, `${method} ${route}: ${text}`);
  return JSON.parse(text);
}

/**
 * A page of the host at `route`. `onboarded` sets the first-run key first;
 * `theme` is the colour scheme the browser reports ("light" or "dark");
 * `script` runs before the page's own scripts, after the bridge.
 */
export async function openPage(host, route = "/", { onboarded = false, theme = "dark", script = "" } = {}) {
  const bridge = await (
    await fetch(host.base + "/__tessal/bridge.js", { headers: { "X-Tessal-Token": host.token } })
  ).text();
  const context = await host.browser.newContext({ viewport: { width: 900, height: 600 }, colorScheme: theme });
  await context.addInitScript({
    content:
      (onboarded ? "localStorage.setItem('tessal_onboarding_done', 'true');" : "") +
      "window.__violations = [];" +
      "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));" +
      `window.__TESSAL_HOST__ = { base: "", token: ${JSON.stringify(host.token)} };` +
      bridge +
      script,
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(host.base + route);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  return { page, context, problems };
}

/** Asserts that the page saw no policy violation and no error, then closes it. */
export async function closePage({ page, context, problems }) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
  await context.close();
}

/** A command of the core, called from the page as the page itself calls it. */
export function invoke(page, command, args = {}) {
  return page.evaluate(([name, values]) => window.__TESSAL__.invoke(name, values), [command, args]);
}

/** Waits until `check()` resolves truthy, polling; fails with `what` after 20 s. */
export async function eventually(check, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function screenshot(page, name) {
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, `${name}.png`) });
}

/**
 * A subscription feed on 127.0.0.1. `documents` maps a path to the body
 * served there (a function of the request count is called each time); other
 * paths answer 404. The host's loopback network resolves names under
 * ".test" to 127.0.0.1, so feeds are addressed as http://feed.test:<port>.
 */
export async function startFeed(documents) {
  const hits = {};
  const server = createServer((request, response) => {
    const body = documents[request.url];
    hits[request.url] = (hits[request.url] ?? 0) + 1;
    if (body === undefined) {
      response.writeHead(404).end("not here");
      return;
    }
    response.writeHead(200, { "Content-Type": "text/plain" });
    response.end(typeof body === "function" ? body(hits[request.url]) : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    hits,
    url: (route) => `http://feed.test:${port}${route}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** A vless share link to a name under ".test", which never leaves the machine. */
export function vlessLink(name, host, port = 443) {
  return `vless://0b6d4c3e-8a57-4f0e-9a0b-6d2f5c1e7a90@${host}:${port}?encryption=none&security=none&type=tcp#${encodeURIComponent(name)}`;
}

/** A server record as the core takes it in add_server. */
export function serverRecord(id, name, change = {}) {
  return {
    id,
    name,
    address: `${id}.test`,
    port: 443,
    protocol: "vless",
    uuid: "0b6d4c3e-8a57-4f0e-9a0b-6d2f5c1e7a90",
    status: "available",
    added_at: "2026-08-06T10:00:00Z",
    ...change,
  };
}

/**
 * A TCP listener on 127.0.0.1 that accepts and holds every connection, as a
 * server that answers a latency probe; `port` is its port.
 */
export async function startListener() {
  const sockets = new Set();
  const server = createTcpServer((socket) => {
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}

/**
 * A port on 127.0.0.1 for a program to listen on, reserved for this process
 * with the port above it (a proxy port and its HTTP port): outside the
 * system's ephemeral range, and never one another test process holds. The
 * test host reserves it (testing/reserved_ports.h) and holds it while this
 * process lives.
 */
export async function reservePort() {
  const child = spawn(hostBinary, ["--reserve-ports", "1"], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let output = "";
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = /^tessal-test-ports (\d+)$/m.exec(output);
      if (match) resolve(Number(match[1]));
    });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`the port reservation ended with ${code}: ${output}`)));
  });
  // Held until this process ends: its end closes the pipe the holder waits on.
  child.stdout.destroy();
  child.stdin.unref();
  child.unref();
  return port;
}
