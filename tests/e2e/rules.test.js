// Rules and presets against the real core's routing store: switches that work
// only in rules mode, a preset switched on and off, and a rule whose values
// are checked against their condition type before it is saved.
import { test } from "node:test";
import assert from "node:assert/strict";

import { closePage, eventually, hostPerFile, invoke, openPage } from "./support.js";

const run = hostPerFile();

const toast = (page, text) => page.getByRole("status").filter({ hasText: text });

test("presets and rules: rules mode, preset on and off, values checked per type, switch and delete", async () => {
  const opened = await openPage(run.host, "/rules", { onboarded: true });
  const { page } = opened;
  const [preset] = await invoke(page, "get_preset_rulesets");
  const presetSwitch = page.getByRole("switch", { name: preset.name, exact: true });
  await presetSwitch.waitFor();
  assert.equal(await presetSwitch.isDisabled(), true, "switches wait for rules mode");
  await page.getByText("No rules configured. Add a rule or apply a preset.").waitFor();

  await page.getByRole("link", { name: "Settings", exact: true }).click();
  await page.getByRole("button", { name: /^Routing Mode Global/ }).click();
  await page.getByRole("option", { name: "Rules (route by conditions)" }).click();
  await page.getByRole("link", { name: "Rules", exact: true }).click();
  await eventually(() => presetSwitch.isEnabled(), "the preset switch works in rules mode");

  await presetSwitch.click();
  await toast(page, `Preset "\u2068${preset.name}\u2069" enabled`).waitFor();
  await page.getByText(`Preset — \u2068${preset.name}\u2069`).first().waitFor();
  const fromPreset = (await invoke(page, "list_routing_rules")).filter((r) => r.preset_id === preset.id);
  assert.equal(fromPreset.length, preset.rules.length);

  await page.getByRole("button", { name: "Add Rule" }).click();
  const editor = page.getByRole("dialog");
  await editor.getByLabel("Rule Name").fill("Work");
  const value = editor.getByLabel("Conditions 1");
  const refused = [
    ["Domain Suffix", "https://intranet.example.com", "Enter a domain or a suffix starting with a dot, such as .example.com"],
    ["Domain Keyword", "two words", "Enter one word of letters, digits, dots, hyphens or underscores"],
    ["Exact Domain", "-bad.example.com", "Enter a full domain name, such as www.example.com"],
    ["IP CIDR", "10.0.0.0/33", "Enter an IP address or a CIDR range, such as 10.0.0.0/8"],
  ];
  let type = "Domain Suffix";
  for (const [label, text, reason] of refused) {
    if (label !== type) {
      await editor.getByRole("button", { name: new RegExp(`^Condition 1 type ${type}`) }).click();
      await page.getByRole("option", { name: label, exact: true }).click();
      type = label;
    }
    await value.fill(text);
    await editor.getByRole("button", { name: "Save" }).click();
    await editor.getByText(reason).waitFor();
    assert.equal(await value.getAttribute("aria-invalid"), "true", text);
  }
  const stored = await invoke(page, "list_routing_rules");
  assert.equal(stored.length, fromPreset.length, "a refused rule is not sent");

  await value.fill("  10.20.0.0/16 ");
  await editor.getByRole("button", { name: "Save" }).click();
  await toast(page, "Rule saved").waitFor();
  await editor.waitFor({ state: "detached" });
  const work = (await invoke(page, "list_routing_rules")).find((r) => r.name === "Work");
  assert.deepEqual([work.enabled, work.action, work.conditions], [false, "proxy", [{ type: "ip_cidr", value: "10.20.0.0/16" }]]);
  await page.locator(".cond-chip", { hasText: "ip_cidr:10.20.0.0/16" }).waitFor();

  await page.getByRole("switch", { name: "Work", exact: true }).click();
  await toast(page, "Rule \u2068Work\u2069 Enabled").waitFor();
  await eventually(
    async () => (await invoke(page, "list_routing_rules")).find((r) => r.name === "Work")?.enabled === true,
    "the rule is stored enabled",
  );

  const card = page.locator("[data-rule-id]").filter({ hasText: "Work" });
  await card.getByRole("button", { name: "Delete Rule" }).click();
  await page.getByRole("dialog").getByText("Delete this rule?").waitFor();
  await page.getByRole("dialog").getByRole("button", { name: "Delete Rule" }).click();
  await toast(page, 'Rule "\u2068Work\u2069" deleted').waitFor();

  await presetSwitch.click();
  await toast(page, `Preset "\u2068${preset.name}\u2069" disabled`).waitFor();
  await page.getByText("No rules configured. Add a rule or apply a preset.").waitFor();
  assert.deepEqual(await invoke(page, "list_routing_rules"), []);
  await closePage(opened);
});
