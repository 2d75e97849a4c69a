// Latency tests from the Servers screen against servers on 127.0.0.1: ports
// the test listens on answer, a port nobody listens on does not; the screen
// shows what the core measured and stored.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { closePage, eventually, invoke, openPage, readStore, reservePort, serverRecord, startHost, startListener, stopHost } from "./support.js";

let listeners = [];
const run = { host: null };

before(async () => {
  listeners = await Promise.all([startListener(), startListener()]);
  run.host = await startHost({
    "servers.json": {
      servers: [
        serverRecord("near", "Near", { address: "127.0.0.1", port: listeners[0].port }),
        serverRecord("far", "Far", { address: "127.0.0.1", port: listeners[1].port }),
        serverRecord("gone", "Gone", { address: "127.0.0.1", port: await reservePort() }),
      ],
    },
  });
});

after(async () => {
  await stopHost(run.host);
  await Promise.all(listeners.map((l) => l.close()));
});

const row = (page, name) => page.locator(".srv").filter({ has: page.locator(".name .truncate", { hasText: new RegExp(`^${name}$`) }) });
const stored = (id) => readStore(run.host, "servers.json").servers.find((s) => s.id === id);

test("Test measures one server and Test All every server, the latency shown as stored", async () => {
  const opened = await openPage(run.host, "/servers", { onboarded: true });
  const { page } = opened;
  await row(page, "Gone").waitFor();
  for (const name of ["Near", "Far", "Gone"]) assert.equal(await row(page, name).locator(".ping").innerText(), "—");

  await row(page, "Near").getByRole("button", { name: "Test: Near", exact: true }).click();
  await eventually(async () => /^\d+ms$/.test(await row(page, "Near").locator(".ping").innerText()), "Near's latency");
  const near = stored("near");
  assert.equal(near.status, "available");
  assert.equal(await row(page, "Near").locator(".ping").innerText(), `${near.ping}ms`);
  assert.equal(await row(page, "Far").locator(".ping").innerText(), "—", "only the tested row changes");
  assert.equal(stored("far").ping ?? null, null);

  await page.getByRole("button", { name: "Test All" }).click();
  await page.getByRole("status").filter({ hasText: "Ping complete" }).waitFor();
  await eventually(async () => (await page.getByRole("button", { name: "Test All" }).isEnabled()), "Test All usable again");
  const results = await invoke(page, "list_servers");
  const byId = Object.fromEntries(results.map((s) => [s.id, s]));
  assert.deepEqual(
    ["near", "far", "gone"].map((id) => byId[id].status),
    ["available", "available", "unavailable"],
  );
  assert.deepEqual([typeof byId.near.ping, typeof byId.far.ping], ["number", "number"]);
  assert.equal(byId.gone.ping ?? null, null);
  for (const [name, id] of [
    ["Near", "near"],
    ["Far", "far"],
  ]) {
    assert.equal(await row(page, name).locator(".ping").innerText(), `${byId[id].ping}ms`);
    assert.equal(await row(page, name).locator(".dot.available").count(), 1);
  }
  assert.equal(await row(page, "Gone").locator(".ping").innerText(), "—");
  assert.equal(await row(page, "Gone").locator(".dot.unavailable").count(), 1);
  // Sorted by latency ascending: the unmeasured server last; it cannot be connected.
  assert.equal(await page.locator(".srv .name .truncate:not(.addr)").last().innerText(), "Gone");
  assert.equal(await row(page, "Gone").getByRole("button", { name: "Connect" }).isDisabled(), true);
  assert.deepEqual(
    ["near", "far", "gone"].map((id) => stored(id).status),
    ["available", "available", "unavailable"],
  );
  await closePage(opened);
});
