// Subscriptions against the real core and a feed on 127.0.0.1: an add that
// keeps only part of a large feed, the masked address, failed adds that
// leave nothing stored, a refresh and a confirmed delete.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { closePage, eventually, invoke, openPage, startFeed, startHost, stopHost, vlessLink } from "./support.js";

let host;
let feed;

const nodes = (count) => Array.from({ length: count }, (_, i) => vlessLink(`Node ${i}`, `node${i}.test`)).join("\n");

before(async () => {
  feed = await startFeed({
    // The first download has 1,001 servers, every later one a single server.
    "/api/v1/client/subscribe/all?token=S3CR3T-T0K3N": (count) => (count === 1 ? nodes(1001) : vlessLink("Only one", "one.test")),
  });
  host = await startHost();
});

after(async () => {
  await stopHost(host);
  await feed?.close();
});

const toast = (page, text) => page.getByRole("status").filter({ hasText: text });

test("add with the truncation toast, masked address, failed adds leaving nothing, refresh and delete", async () => {
  const opened = await openPage(host, "/subscriptions", { onboarded: true });
  const { page } = opened;
  await page.getByText("No subscriptions yet").waitFor();

  const url = feed.url("/api/v1/client/subscribe/all?token=S3CR3T-T0K3N");
  await page.getByRole("button", { name: "+ Add" }).click();
  let dialog = page.getByRole("dialog");
  await dialog.getByLabel("URL").fill(url);
  await dialog.getByLabel("Name (optional)").fill("Big feed");
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await toast(page, "Subscription truncated: kept 1000 servers, dropped 1").waitFor();
  await dialog.waitFor({ state: "detached" });
  const card = page.locator(".rounded-2").filter({ hasText: "Big feed" });
  await card.getByText("1000 servers").waitFor();
  await card.getByText("Last updated: just now").waitFor();
  const masked = feed.url("/api/v1/client/subscribe/all?***");
  assert.equal(await card.getByTitle(masked).innerText(), masked.slice(0, 50) + "...");
  assert.ok(!(await page.content()).includes("S3CR3T"), "the access token shows nowhere on the page");
  // The stored address is still the whole one.
  const [stored] = await invoke(page, "list_subscriptions");
  assert.equal(stored.url, url);

  // A feed that answers 404 and an address the download guard refuses: the
  // core stores the subscription before it downloads, yet neither attempt
  // leaves one behind, and the dialog shows the core's text.
  const failures = [
    [feed.url("/missing"), /^HTTP error: 404 Not Found$/],
    ["http://127.0.0.1:9/feed", /^URL points to a private\/internal IP address$/],
  ];
  await page.getByRole("button", { name: "+ Add" }).click();
  dialog = page.getByRole("dialog");
  let shown = "";
  for (const [address, message] of failures) {
    await dialog.getByLabel("URL").fill(address);
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    const before = shown;
    shown = await eventually(async () => {
      const texts = await dialog.locator("p.text-danger").allInnerTexts();
      return texts.length === 1 && texts[0] !== before && texts[0];
    }, `the failure of ${address}`);
    assert.match(shown, message, address);
    assert.ok(!shown.includes("S3CR3T"));
    assert.deepEqual(
      (await invoke(page, "list_subscriptions")).map((s) => s.name),
      ["Big feed"],
      `nothing is left of ${address}`,
    );
  }
  await dialog.getByRole("button", { name: "Close" }).click();
  assert.equal(await page.locator(".rounded-2").filter({ hasText: "/missing" }).count(), 0);

  await card.getByRole("button", { name: "Refresh: Big feed" }).click();
  await toast(page, "Servers updated").waitFor();
  await card.getByText("1 server", { exact: true }).waitFor();
  assert.deepEqual(
    (await invoke(page, "list_servers")).map((s) => s.name),
    ["Only one"],
  );

  await card.getByRole("button", { name: "Delete: Big feed" }).click();
  await page.getByText('Delete "\u2068Big feed\u2069"?').waitFor();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByText("No subscriptions yet").waitFor();
  await eventually(async () => (await invoke(page, "list_servers")).length === 0, "the feed's servers are gone");
  await closePage(opened);
});
