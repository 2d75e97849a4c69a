// The first start against the real core: the wizard shows while nothing is
// stored, checks the configured proxy port, and gives way to the main
// interface once a subscription link has been added and the wizard finished.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";

import { closePage, invoke, openPage, screenshot, startFeed, startHost, stopHost, vlessLink } from "./support.js";

let host;
let feed;
let holder;
let heldPort;

before(async () => {
  // A listener of the test's own holds the port the settings name.
  holder = createServer();
  await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
  heldPort = holder.address().port;
  feed = await startFeed({ "/feed": [vlessLink("Berlin", "berlin.test"), vlessLink("Cairo", "cairo.test")].join("\n") });
  host = await startHost({
    "config.json": {
      proxy_port: heldPort,
      theme: "dark",
      language: "en",
      autostart: false,
      minimize_to_tray: true,
      routing_mode: "global",
      last_server_id: null,
      tun_mode: false,
      dns_remote: "1.1.1.1",
      dns_direct: "77.88.8.8",
      dns_hijack: false,
      subscription_refresh_hours: 0,
    },
  });
});

after(async () => {
  await stopHost(host);
  await feed?.close();
  await new Promise((resolve) => (holder.listening ? holder.close(resolve) : resolve()));
});

test("pictures of the wizard's steps in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const opened = await openPage(host, "/", { theme });
    const { page } = opened;
    await page.getByRole("heading", { name: "Welcome to Tessal" }).waitFor();
    const steps = [null, "Get Started", "Next", "Next"];
    for (const [index, button] of steps.entries()) {
      if (button) await page.getByRole("button", { name: button }).click();
      await page.getByText(`Step ${index + 1} of 4`).waitFor();
      if (index === 2) await page.getByText(/is in use|is available/).waitFor();
      // The dots move for 300 ms.
      await page.waitForTimeout(400);
      await screenshot(page, `wizard-step${index + 1}-${theme}`);
    }
    await closePage(opened);
  }
});

test("the wizard checks the configured port, keeps its step after an add, and ends in the main interface", async () => {
  const opened = await openPage(host, "/");
  const { page } = opened;
  await page.getByRole("heading", { name: "Welcome to Tessal" }).waitFor();
  assert.equal(await page.getByText("Step 1 of 4").count(), 1);
  await page.getByRole("button", { name: "Get Started" }).click();

  await page.getByRole("button", { name: "Add Subscription" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("URL").fill(feed.url("/feed"));
  await dialog.getByLabel("Name (optional)").fill("Home feed");
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText("Step 2 of 4").waitFor();
  assert.equal(feed.hits["/feed"], 1);

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText(`Port ${heldPort} is in use`).waitFor();
  // Leaving step 3 and coming back checks again: the port is free by then.
  await new Promise((resolve) => holder.close(resolve));
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText(`Port ${heldPort} is available ✓`).waitFor();

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("button", { name: "Start Using Tessal" }).click();
  await page.locator(".app-shell").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tessal_onboarding_done")), "true");

  await page.getByRole("link", { name: "Subscriptions", exact: true }).click();
  await page.getByText("Home feed").waitFor();
  await page.getByText("2 servers").waitFor();
  await page.getByRole("link", { name: "Servers", exact: true }).click();
  await page.locator(".srv").filter({ hasText: "Berlin" }).waitFor();
  await closePage(opened);
});

test("without the first-run key and with servers stored, the main interface comes up and the wizard is never drawn", async () => {
  // The store already holds the servers added above. Every drawing of the
  // page is watched for the wizard's step dots, from the first one on.
  const watch =
    "new MutationObserver(() => {" +
    "  if (document.querySelector('[data-step]')) window.__wizardDrawn = true;" +
    "}).observe(document, { childList: true, subtree: true });";
  const opened = await openPage(host, "/", { script: watch });
  const { page } = opened;
  await page.locator(".app-shell").waitFor();
  assert.equal(await page.evaluate(() => window.__wizardDrawn ?? false), false, "the wizard was drawn first");
  assert.equal(await page.getByRole("heading", { name: "Welcome to Tessal" }).count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("tessal_onboarding_done")), null);
  const servers = await invoke(page, "list_servers");
  assert.deepEqual(
    servers.map((s) => [s.name, s.address]),
    [
      ["Berlin", "berlin.test"],
      ["Cairo", "cairo.test"],
    ],
  );
  await closePage(opened);
});
