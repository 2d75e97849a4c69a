// The Servers screen over servers the real core stores: grouped by their
// subscription, searched, filtered, sorted, collapsed, and deleted after a
// confirmation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { closePage, eventually, invoke, openPage, serverRecord, startFeed, startHost, stopHost, vlessLink } from "./support.js";

let host;
let feed;

before(async () => {
  feed = await startFeed({ "/work": [vlessLink("Oslo", "oslo.test"), vlessLink("Paris", "paris.test")].join("\n") });
  host = await startHost();
});

after(async () => {
  await stopHost(host);
  await feed?.close();
});

const names = (page) => page.locator(".srv .name .truncate:not(.addr)").allInnerTexts();

async function shows(page, expected, what) {
  await eventually(async () => JSON.stringify(await names(page)) === JSON.stringify(expected), `${what}: ${expected}`);
}

test("search, group filter, sort, collapsed groups and a confirmed delete", async () => {
  const opened = await openPage(host, "/servers", { onboarded: true });
  const { page } = opened;
  await page.getByText("No servers yet. Add one or fetch a subscription.").waitFor();
  await page.getByText("0 of 0 servers").waitFor();

  await invoke(page, "add_subscription_with_fetch", { url: feed.url("/work"), name: "Work feed" });
  for (const [name, ping] of [
    ["Oslo", 80],
    ["Paris", 20],
  ]) {
    const stored = (await invoke(page, "list_servers")).find((s) => s.name === name);
    await invoke(page, "update_server", { server: { ...stored, ping } });
  }
  await invoke(page, "add_server", { server: serverRecord("quito", "Quito", { subscription_id: "sub-old-7f3a9c" }) });
  await invoke(page, "add_server", { server: serverRecord("home", "Home box", { protocol: "ss", password: "pw", method: "aes-128-gcm", ping: 5 }) });
  // The screen lists again when it is shown.
  await page.getByRole("link", { name: "Main", exact: true }).click();
  await page.getByRole("link", { name: "Servers", exact: true }).click();

  // Sorted by latency, groups in the order of their fastest server, hand-added last.
  await shows(page, ["Paris", "Oslo", "Quito", "Home box"], "grouped by latency");
  // A group is named once the screen's own read of the subscriptions is in.
  const groups = ["▼Work feed(2)", "▼sub-old-(1)", "▼Manual(1)"];
  await eventually(async () => JSON.stringify(await page.locator(".srv-group").allTextContents()) === JSON.stringify(groups), `groups: ${groups}`);
  await page.locator(".srv-group").first().click();
  await shows(page, ["Quito", "Home box"], "the first group collapsed");
  await page.getByText("4 of 4 servers").waitFor();

  const search = page.getByRole("searchbox");
  const cases = [
    { search: "o", sort: null, shown: ["Home box", "Oslo", "Quito"] },
    { search: "o", sort: "Ping ↑", shown: ["Quito", "Oslo", "Home box"] },
    { search: "o", sort: "Name", shown: ["Home box", "Oslo", "Quito"] },
    { search: "o", sort: "Name ↑", shown: ["Quito", "Oslo", "Home box"] },
    { search: "PARIS.T", sort: null, shown: ["Paris"] },
    { search: " box", sort: null, shown: ["Home box"] },
  ];
  for (const row of cases) {
    await search.fill(row.search);
    if (row.sort) await page.getByRole("button", { name: row.sort, exact: true }).click();
    await shows(page, row.shown, `search ${JSON.stringify(row.search)} sort ${row.sort}`);
    assert.equal(await page.locator(".srv-group").count(), 0, "a search shows a flat list");
  }
  await page.getByText("1 of 4 servers").waitFor();
  await search.fill("zzz");
  await page.getByText("No servers match your filter.").waitFor();
  await search.fill("");

  const filters = [
    ["All Groups", "Manual", ["Home box"]],
    ["Manual", "Work feed", ["Paris", "Oslo"]],
    ["Work feed", "sub-old-", ["Quito"]],
  ];
  for (const [current, pick, shown] of filters) {
    await page.getByRole("button", { name: new RegExp(`^Group ${current}`) }).click();
    await page.getByRole("option", { name: pick, exact: true }).click();
    await shows(page, shown, `filter ${pick}`);
  }
  await page.getByRole("button", { name: /^Group sub-old-/ }).click();
  await page.getByRole("option", { name: "All Groups" }).click();
  // Back in the grouped view, still sorted by name descending, the collapsed group still collapsed.
  assert.deepEqual(await page.locator(".srv-group").allTextContents(), ["▼sub-old-(1)", "▶Work feed(2)", "▼Manual(1)"]);
  await page.locator(".srv-group").filter({ hasText: "Work feed" }).click();
  await shows(page, ["Quito", "Paris", "Oslo", "Home box"], "all groups open");

  const oslo = page.locator(".srv").filter({ hasText: "Oslo" });
  await oslo.getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog");
  assert.match(await confirm.innerText(), /Delete server "\u2068Oslo\u2069"\?/);
  await confirm.getByRole("button", { name: "Delete" }).click();
  await shows(page, ["Quito", "Paris", "Home box"], "after the delete");
  assert.deepEqual(
    (await invoke(page, "list_servers")).map((s) => s.name),
    ["Paris", "Quito", "Home box"],
  );
  await page.getByText("3 of 3 servers").waitFor();
  await closePage(opened);
});
