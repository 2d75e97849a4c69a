import { defineConfig } from "@playwright/test";

// Debian's chromium, never a downloaded browser; the page is served from the
// build output on loopback with the desktop host's content security policy.
const port = Number(process.env.TESSAL_PAGE_PORT ?? 4173);

export default defineConfig({
  testDir: "tests/browser",
  timeout: 30_000,
  workers: 2,
  fullyParallel: true,
  reporter: process.env.TESSAL_PLAYWRIGHT_REPORT
    ? [["list"], ["json", { outputFile: process.env.TESSAL_PLAYWRIGHT_REPORT }]]
    : "list",
  use: {
    browserName: "chromium",
    headless: true,
    baseURL: `http://127.0.0.1:${port}`,
    viewport: { width: 900, height: 600 },
    launchOptions: {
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
    },
  },
  webServer: {
    command: `node tests/serve.mjs`,
    env: { TESSAL_PAGE_PORT: String(port) },
    url: `http://127.0.0.1:${port}/index.html`,
    reuseExistingServer: false,
  },
});
