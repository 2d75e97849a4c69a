// Every setting against the real core: what the core stores after each
// change, and the effects that follow it (rules cleared, theme, language,
// tray, the login entry of the host).
import { test } from "node:test";
import assert from "node:assert/strict";

import { api, closePage, eventually, hostPerFile, invoke, openPage } from "./support.js";

const run = hostPerFile();

const toast = (page, text) => page.getByRole("status").filter({ hasText: text });
const stored = async (page, key) => (await invoke(page, "get_config"))[key];

async function storedBecomes(page, key, value) {
  await eventually(async () => JSON.stringify(await stored(page, key)) === JSON.stringify(value), `${key} = ${value}`);
}

async function pick(page, current, option) {
  await page.getByRole("button", { name: current }).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

test("the proxy port saves only 1024 to 65534 when committed, and a refused text stays with its reason", async () => {
  const opened = await openPage(run.host, "/settings", { onboarded: true });
  const { page } = opened;
  const port = page.getByLabel("Proxy Port");
  await eventually(async () => (await port.inputValue()) === "1080", "the stored port shows");
  const reason = "Port must be a whole number from 1024 to 65534";
  // typed, then the stored port, and whether the text is refused
  const cases = [
    ["80", 1080, true],
    ["70000", 1080, true],
    ["65535", 1080, true],
    ["1023", 1080, true],
    ["abc", 1080, true],
    ["65534", 65534, false],
    ["2081", 2081, false],
    ["2081x", 2081, true],
    [" 1024", 1024, false],
  ];
  for (const [typed, saved, refused] of cases) {
    await port.fill(typed);
    await port.press("Enter");
    await storedBecomes(page, "proxy_port", saved);
    const shown = refused ? typed : String(saved);
    await eventually(async () => (await port.inputValue()) === shown, `the field shows ${shown} after ${typed}`);
    const description = (await port.getAttribute("aria-describedby")) ?? "";
    const said = description ? await page.locator(`[id="${description}"]`).innerText() : "";
    assert.equal(said, refused ? reason : "", `the reason after ${typed}`);
  }
  await closePage(opened);
});

test("routing mode, launch at login, network, appearance and behaviour settings with their effects", async () => {
  const opened = await openPage(run.host, "/settings", { onboarded: true });
  const { page } = opened;
  const [preset] = await invoke(page, "get_preset_rulesets");
  await invoke(page, "activate_preset", { presetId: preset.id });
  const own = { id: "own-1", name: "Mine", enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".corp.test" }] };
  await invoke(page, "add_routing_rule", { rule: own });
  await page.reload();

  await pick(page, /^Routing Mode Rules \(route/, "Direct (no proxy)");
  await toast(page, "Routing mode set to Direct (no proxy)").waitFor();
  await storedBecomes(page, "routing_mode", "direct");
  await eventually(
    async () => JSON.stringify(await invoke(page, "list_routing_rules")) === JSON.stringify([{ ...own, enabled: false }]),
    "preset rules removed and the own rule disabled",
  );
  await pick(page, /^Routing Mode Direct/, "Rules (route by conditions)");
  await toast(page, "Routing mode set to Rules (route by conditions)").waitFor();
  assert.equal((await invoke(page, "list_routing_rules")).length, 1, "picking rules clears nothing");

  const toggles = [
    ["TUN Mode (capture all traffic)", "tun_mode", false],
    ["Block DNS queries to unknown servers", "dns_hijack", true],
    ["Minimize to tray on close", "minimize_to_tray", false],
  ];
  for (const [label, key, value] of toggles) {
    await page.getByRole("switch", { name: label }).click();
    await storedBecomes(page, key, value);
  }
  // The tray follows the mode.
  await eventually(async () => {
    const tray = await api(run.host, "GET", "/__test/tray");
    return tray.menu.find((item) => item.label === "Mode")?.children.find((item) => item.id === "mode_proxy")?.checked;
  }, "the tray shows proxy mode");

  await page.getByLabel("DNS (direct)").fill("9.9.9.9");
  await page.getByLabel("DNS (direct)").press("Enter");
  await storedBecomes(page, "dns_direct", "9.9.9.9");
  await page.getByLabel("DNS (via proxy)").fill("");
  await page.getByLabel("DNS (via proxy)").press("Tab");
  await storedBecomes(page, "dns_remote", "");

  await pick(page, /^Theme System/, "Light");
  await storedBecomes(page, "theme", "light");
  await eventually(async () => (await page.locator("html").getAttribute("class")) === "app light", "the light theme");
  await pick(page, /^Theme Light/, "Dark");
  await eventually(async () => (await page.locator("html").getAttribute("class")) === "app", "the dark theme");

  await pick(page, /^Subscription auto-refresh Disabled/, "12 hours");
  await storedBecomes(page, "subscription_refresh_hours", 12);

  await pick(page, /^Language English/, "Deutsch");
  await storedBecomes(page, "language", "de");
  await page.getByRole("heading", { level: 1, name: "Einstellungen" }).waitFor();
  await page.getByRole("button", { name: /Deutsch$/ }).waitFor();
  await eventually(
    async () => (await api(run.host, "GET", "/__test/tray")).menu[0].label === "Fenster anzeigen",
    "the tray speaks German",
  );
  await pick(page, /Deutsch$/, "English");
  await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  await closePage(opened);
});

test("launch at login shows the entry's real state and is stored only when the entry changed", async () => {
  // The entry exists although the settings say otherwise.
  await api(run.host, "POST", "/__test/autostart", { enabled: true, failure: "access denied" });
  const opened = await openPage(run.host, "/settings", { onboarded: true });
  const { page } = opened;
  const login = page.getByRole("switch", { name: "Launch at startup" });
  assert.equal(await stored(page, "autostart"), false);
  await eventually(async () => (await login.getAttribute("aria-checked")) === "true", "the real state shows");

  await login.click();
  await toast(page, "access denied").waitFor();
  assert.equal(await login.getAttribute("aria-checked"), "true");
  assert.deepEqual(await api(run.host, "GET", "/__test/autostart"), { enabled: true });
  assert.equal(await stored(page, "autostart"), false);

  await api(run.host, "POST", "/__test/autostart", { failure: "" });
  await login.click();
  await eventually(async () => (await login.getAttribute("aria-checked")) === "false", "the switch goes off");
  assert.deepEqual(await api(run.host, "GET", "/__test/autostart"), { enabled: false });
  await login.click();
  await storedBecomes(page, "autostart", true);
  assert.deepEqual(await api(run.host, "GET", "/__test/autostart"), { enabled: true });
  assert.equal(await login.getAttribute("aria-checked"), "true");
  await closePage(opened);
});
