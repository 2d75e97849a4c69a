// What the measurement scripts share: the build output served on loopback
// with the host's policy, and Debian's chromium without its network chatter.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const root = fileURLToPath(new URL("..", import.meta.url));

/** Starts tests/serve.mjs on `port`; resolves with the child once it listens. */
export async function servePage(port) {
  const server = spawn(process.execPath, [join(root, "tests/serve.mjs")], {
    env: { ...process.env, TESSAL_PAGE_PORT: String(port) },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve) => server.stdout.once("data", resolve));
  return server;
}

/** Debian's chromium (TESSAL_CHROMIUM overrides the path), headless. */
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.TESSAL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}
