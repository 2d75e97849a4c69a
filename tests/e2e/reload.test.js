// Rule changes while connected, against the real core and the sing-box
// stand-in: the page asks for a reload only for the changes that alter live
// routing, and the core's reload shows in its activity log and in the engine
// configuration it wrote.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { closePage, eventually, invoke, openPage, readStore, reservePort, serverRecord, startHost, startListener, stopHost } from "./support.js";

let listener;
let proxyPort;
const run = { host: null };

before(async () => {
  listener = await startListener();
  proxyPort = await reservePort();
  run.host = await startHost({
    "servers.json": { servers: [serverRecord("oslo", "Oslo", { address: "127.0.0.1", port: listener.port })] },
  });
});

after(async () => {
  await stopHost(run.host);
  await listener?.close();
});

const toast = (page, text) => page.getByRole("status").filter({ hasText: text });
const RELOADED = "Configuration reloaded successfully.";

async function reloads(page) {
  const logs = await invoke(page, "get_logs");
  return logs.filter((entry) => entry.message === "Hot-reloaded config via SIGHUP (routing_mode=rules)").length;
}

/** Waits until the toasts of earlier steps are gone, so that the next one is new. */
async function toastsGone(page) {
  await eventually(async () => (await page.getByRole("status").count()) === 0, "no toast left");
}

// The domain suffixes of the engine's route rules as the core last wrote them.
const engineSuffixes = () =>
  readStore(run.host, "sing-box-config.json")
    .route.rules.flatMap((rule) => rule.domain_suffix ?? [])
    .sort();

async function addRule(page, name, suffix) {
  await page.getByRole("button", { name: "Add Rule" }).click();
  const editor = page.getByRole("dialog");
  await editor.getByLabel("Rule Name").fill(name);
  await editor.getByLabel("Conditions 1").fill(suffix);
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached" });
  await toast(page, "Rule saved").waitFor();
}

async function deleteRule(page, name) {
  await page.locator("[data-rule-id]").filter({ hasText: name }).getByRole("button", { name: "Delete Rule" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete Rule" }).click();
  await toast(page, `Rule "\u2068${name}\u2069" deleted`).waitFor();
}

test("while connected only the changes that alter live routing reload the engine", async () => {
  const opened = await openPage(run.host, "/", { onboarded: true });
  const { page } = opened;
  const config = await invoke(page, "get_config");
  await invoke(page, "update_config", {
    config: { ...config, tun_mode: false, proxy_port: proxyPort, routing_mode: "rules", last_server_id: "oslo" },
  });
  await page.reload();
  await page.locator(".connect-pill").and(page.getByRole("button", { name: "Connect", exact: true })).click();
  await page.getByRole("button", { name: "Disconnect", exact: true }).waitFor();
  await page.getByRole("link", { name: "Rules", exact: true }).click();
  await page.getByText("No rules configured. Add a rule or apply a preset.").waitFor();

  // A new rule is stored switched off: nothing to reload.
  await addRule(page, "Work", ".work.test");
  await page.getByRole("switch", { name: "Work", exact: true }).waitFor();
  await toastsGone(page);
  assert.equal(await reloads(page), 0);

  // Switching it on reloads; the engine's document now routes the suffix.
  await page.getByRole("switch", { name: "Work", exact: true }).click();
  await toast(page, "Rule \u2068Work\u2069 Enabled").waitFor();
  await toast(page, RELOADED).waitFor();
  assert.equal(await reloads(page), 1);
  assert.deepEqual(engineSuffixes().filter((s) => s.endsWith(".test")), [".work.test"]);
  assert.equal(await invoke(page, "get_connection_state"), "Connected");

  // Deleting a rule that is off changes nothing live.
  await addRule(page, "Idle", ".idle.test");
  await deleteRule(page, "Idle");
  await toastsGone(page);
  assert.equal(await reloads(page), 1);

  // Deleting the rule that is on reloads, and the suffix leaves the engine.
  await deleteRule(page, "Work");
  await toast(page, RELOADED).waitFor();
  await eventually(async () => (await reloads(page)) === 2, "the second reload logged");
  assert.deepEqual(engineSuffixes().filter((s) => s.endsWith(".test")), []);
  assert.equal(await invoke(page, "get_connection_state"), "Connected");

  // A preset switched on and off reloads each time.
  const [preset] = await invoke(page, "get_preset_rulesets");
  await toastsGone(page);
  await page.getByRole("switch", { name: preset.name, exact: true }).click();
  await toast(page, `Preset "\u2068${preset.name}\u2069" enabled`).waitFor();
  await toast(page, RELOADED).waitFor();
  await eventually(async () => (await reloads(page)) === 3, "the preset's reload logged");
  const document = JSON.stringify(readStore(run.host, "sing-box-config.json").route.rules);
  const presetValue = preset.rules[0].conditions[0].value.toLowerCase();
  assert.ok(document.includes(JSON.stringify(presetValue)), `the engine routes ${presetValue}`);
  await page.getByRole("switch", { name: preset.name, exact: true }).click();
  await toast(page, `Preset "\u2068${preset.name}\u2069" disabled`).waitFor();
  await eventually(async () => (await reloads(page)) === 4, "the reload after the preset went off");
  assert.ok(!JSON.stringify(readStore(run.host, "sing-box-config.json").route.rules).includes(JSON.stringify(presetValue)));

  // Disconnected, a switch reloads nothing.
  await page.getByRole("link", { name: "Main", exact: true }).click();
  await page.getByRole("button", { name: "Disconnect", exact: true }).click();
  await page.getByRole("button", { name: "Connect", exact: true }).first().waitFor();
  await page.getByRole("link", { name: "Rules", exact: true }).click();
  await addRule(page, "Later", ".later.test");
  await page.getByRole("switch", { name: "Later", exact: true }).click();
  await toast(page, "Rule \u2068Later\u2069 Enabled").waitFor();
  await toastsGone(page);
  assert.equal(await reloads(page), 4);
  // A reload asked of a core that is not connected would leave its refusal under the power button.
  await page.getByRole("link", { name: "Main", exact: true }).click();
  await page.locator(".connect-pill").and(page.getByRole("button", { name: "Connect", exact: true })).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  await closePage(opened);
});
