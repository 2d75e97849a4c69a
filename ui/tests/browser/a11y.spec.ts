import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { expect, test, type Locator, type Page } from "@playwright/test";

import { FakeCore, fakeServer } from "./fakeCore";
import { emit, installFake, recorded } from "./fakeShim";

// Accessibility of the page: an axe scan of every screen, wizard step and
// dialog in both themes, and keyboard-only walks that check, after each
// step, that focus sits on a named control rather than on the page body.

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// The palette is fixed; its contrast figures are judged elsewhere.
const SKIPPED_RULES = ["color-contrast"];

// Each walk scans many states.
test.describe.configure({ timeout: 120_000 });

test.afterEach(async ({ page }) => {
  expect((await recorded(page)).violations).toEqual([]);
});

interface Finding {
  rule: string;
  nodes: string[];
}

/** The axe violations of the page as it is drawn now, colour contrast left out. */
async function scan(page: Page): Promise<Finding[]> {
  // Evaluated through the test channel, which the page's content policy does not govern.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE);
  return page.evaluate(async (skipped) => {
    const axe = (window as unknown as { axe: { run: (...args: unknown[]) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const rules = Object.fromEntries(skipped.map((id) => [id, { enabled: false }]));
    const result = await axe.run(document, { rules, resultTypes: ["violations"] });
    return result.violations.map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => n.target.join(" ")) }));
  }, SKIPPED_RULES);
}

/** Scans under `label` and keeps what was found, so that one run shows every screen's findings. */
function scanner(page: Page) {
  const findings: Record<string, Finding[]> = {};
  return {
    async at(label: string) {
      const found = await scan(page);
      if (found.length > 0) findings[label] = found;
    },
    findings,
  };
}

function furnishedCore(theme: string): FakeCore {
  const core = new FakeCore();
  core.config = { ...core.config, theme, routing_mode: "rules", last_server_id: "nl" };
  core.subscriptions = [
    { id: "sub-work", name: "Work feed", url: "https://feeds.example.com/s?token=abc", format: "base64", last_updated: new Date().toISOString(), auto_update_interval: 6, group_tag: "" },
  ];
  core.servers = [
    fakeServer("Amsterdam", { id: "nl", favorite: true, ping: 34, subscription_id: "sub-work" }),
    fakeServer("Tokyo", { id: "jp", favorite: true, ping: null, status: "unavailable", subscription_id: "sub-work", protocol: "trojan" }),
    fakeServer("Home router", { id: "home", ping: 3, protocol: "ss" }),
  ];
  core.rules = [
    { id: "r1", name: "Work intranet", enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".corp.example.com" }] },
    { id: "block-ads-1", name: "Block ad domains", enabled: true, action: "block", conditions: [{ type: "domain_keyword", value: "adservice" }], preset_id: "block-ads" },
  ];
  core.logs = [{ timestamp: "2026-08-06T10:02:41Z", level: "error", message: "Engine stopped answering" }];
  core.stats = { total_upload: 1024, total_download: 2048, sessions: [{ server_name: "Amsterdam", upload: 512, download: 1024, started_at: "", ended_at: "" }] };
  return core;
}

const dialog = (page: Page) => page.getByRole("dialog");
const nav = (page: Page, name: string) => page.getByRole("link", { name, exact: true }).click();

for (const theme of ["dark", "light"]) {
  test(`axe finds nothing but contrast on the screens and dialogs (${theme})`, async ({ page }) => {
    const core = furnishedCore(theme);
    const update = { current_version: "0.2.0", latest_version: "0.3.1", download_url: "https://downloads.example.com/tessal.exe" };
    await installFake(page, { backend: { ...core.backend(), check_for_updates: () => update } });
    await page.goto("/");
    const axe = scanner(page);
    await expect(dialog(page)).toContainText("Update Available");
    await axe.at("update dialog");
    await dialog(page).getByRole("button", { name: "Later" }).click();
    await expect(page.locator(".connect-pill")).toHaveAccessibleName("Connect");
    await emit(page, "subscription-truncated", { subscription_id: "x", kept: 1000, dropped: 20 });
    await expect(page.getByRole("status").filter({ hasText: "truncated" })).toBeVisible();
    await axe.at("main with a toast");
    await page.locator(".connect-pill").click();
    await expect(page.locator(".connect-pill")).toHaveAccessibleName("Disconnect");
    await axe.at("main connected");

    await nav(page, "Servers");
    await expect(page.locator(".srv")).toHaveCount(3);
    await axe.at("servers");
    await page.locator(".toolbar").getByRole("button", { name: /All Groups/ }).click();
    await axe.at("servers group picker open");
    await page.getByRole("option", { name: "All Groups" }).click();
    await page.getByRole("button", { name: "+ Add Server" }).click();
    await axe.at("add server dialog");
    await dialog(page).getByRole("textbox").fill("https://nope");
    await dialog(page).getByRole("button", { name: "Add Server" }).click();
    await expect(dialog(page)).toContainText("Link must start with");
    await axe.at("add server dialog with its error");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await page.locator(".srv").filter({ hasText: "Home router" }).getByRole("button", { name: /Delete/ }).click();
    await axe.at("delete server question");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();

    await nav(page, "Subscriptions");
    await axe.at("subscriptions");
    await page.getByRole("button", { name: "+ Add" }).click();
    await axe.at("add subscription dialog");
    await dialog(page).getByLabel("URL").fill("https://feeds.example.com/missing");
    await dialog(page).getByRole("button", { name: "Add", exact: true }).click();
    await expect(dialog(page)).toContainText("HTTP 404");
    await axe.at("add subscription dialog with its error");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await page.locator(".rounded-2").filter({ hasText: "Work feed" }).getByRole("button", { name: "Delete: Work feed" }).click();
    await axe.at("subscription delete question");
    await page.getByRole("button", { name: "Cancel" }).click();

    await nav(page, "Rules");
    await expect(page.locator("[data-rule-id]")).toHaveCount(2);
    await axe.at("rules");
    await page.getByRole("button", { name: "Add Rule" }).click();
    await dialog(page).getByLabel("Conditions 1").fill("https://x");
    await dialog(page).getByRole("button", { name: "Save" }).click();
    await expect(dialog(page)).toContainText("Enter a domain or a suffix");
    await axe.at("rule editor with a refused value");
    await dialog(page).getByRole("button", { name: /Domain Suffix/ }).click();
    await axe.at("rule editor type picker open");
    await dialog(page).getByRole("option", { name: "Domain Suffix" }).click();
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await page.locator("[data-rule-id=r1]").getByRole("button", { name: "Delete Rule" }).click();
    await axe.at("delete rule question");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();

    await nav(page, "Logs");
    await expect(page.getByText("Engine stopped answering")).toBeVisible();
    await axe.at("logs");
    await page.getByRole("button", { name: "Reset Statistics" }).click();
    await axe.at("reset statistics question");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();

    await nav(page, "Settings");
    await axe.at("settings");
    await page.getByRole("button", { name: /^Routing Mode/ }).click();
    await axe.at("settings picker open");
    await page.getByRole("option", { name: "Rules (route by conditions)" }).click();

    await nav(page, "About");
    await expect(page.getByTestId("version-line")).toContainText("0.2.0");
    await axe.at("about");
    expect(axe.findings).toEqual({});
  });

  test(`axe finds nothing but contrast in the wizard and its dialogs (${theme})`, async ({ page }) => {
    const core = new FakeCore();
    core.config = { ...core.config, theme };
    await installFake(page, { backend: core.backend(), firstRun: true });
    await page.goto("/");
    const axe = scanner(page);
    await expect(page.getByText("Step 1 of 4")).toBeVisible();
    await axe.at("wizard step 1");
    await page.getByRole("button", { name: "Get Started" }).click();
    await axe.at("wizard step 2");
    await page.getByRole("button", { name: "Add Subscription" }).click();
    await axe.at("wizard subscription dialog");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Add Server Manually" }).click();
    await axe.at("wizard server dialog");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Next" }).click();
    await expect(page.getByText(/Port 1080 is available/)).toBeVisible();
    await axe.at("wizard step 3");
    await page.getByRole("button", { name: "Next" }).click();
    await axe.at("wizard step 4");

    expect(axe.findings).toEqual({});
  });
}

/** Checks that focus is on the one control of `role` named `name`, never on the page body. */
async function expectFocus(page: Page, role: Parameters<Page["getByRole"]>[0], name: string) {
  const focused = page.locator(":focus");
  await expect(focused).toHaveCount(1);
  await expect(focused).toHaveRole(role);
  await expect(focused).toHaveAccessibleName(name);
}

/** Presses Tab (Shift+Tab with `back`) until `target` has focus; fails after `limit` presses. */
async function tabTo(page: Page, target: Locator, { back = false, limit = 40 } = {}): Promise<number> {
  await expect(target).toHaveCount(1);
  for (let presses = 1; presses <= limit; presses++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (await target.evaluate((element) => element === document.activeElement)) return presses;
  }
  throw new Error(`focus did not reach ${String(target)} in ${limit} presses`);
}

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const link = (page: Page, name: string) => page.getByRole("link", { name, exact: true });

test("keyboard alone: add a server, test, connect and delete it, with focus on a named control after each step", async ({ page }) => {
  const core = new FakeCore();
  core.servers = [fakeServer("Berlin", { id: "de", ping: 50 })];
  await installFake(page, { backend: core.backend() });
  await page.goto("/servers");
  await expect(page.locator(".srv")).toHaveCount(1);

  await tabTo(page, button(page, "+ Add Server"));
  await page.keyboard.press("Enter");
  await expectFocus(page, "textbox", "Server Link");
  await page.keyboard.type("https://not-a-link");
  await tabTo(page, button(page, "Add Server"));
  await page.keyboard.press("Enter");
  // The refusal is read with the field, where focus is back.
  await expectFocus(page, "textbox", "Server Link");
  await expect(page.locator(":focus")).toHaveAccessibleDescription("Link must start with vless://, vmess://, trojan://, ss://, tuic://, hysteria2://, or hy2://");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("vless://0b5c@nl.example.net:443?security=tls#Amsterdam");
  await tabTo(page, button(page, "Add Server"));
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveCount(0);
  await expectFocus(page, "button", "+ Add Server");
  await expect(page.locator(".srv")).toHaveCount(2);

  // The dialog's ✕ comes before its field.
  await page.keyboard.press("Enter");
  await expectFocus(page, "textbox", "Server Link");
  await page.keyboard.press("Shift+Tab");
  await expectFocus(page, "button", "Close");
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveCount(0);
  await expectFocus(page, "button", "+ Add Server");

  await tabTo(page, button(page, "Test: Amsterdam"));
  await page.keyboard.press("Enter");
  await expect(page.locator(".srv").filter({ hasText: "Amsterdam" }).locator(".ping")).toHaveText(/^\d+ms$/);
  await expectFocus(page, "button", "Test: Amsterdam");
  await page.keyboard.press("Tab");
  await expectFocus(page, "button", "Connect: Amsterdam");
  await page.keyboard.press("Enter");
  await expect(page.locator(".status-conn")).toHaveText("Connected");
  await expectFocus(page, "button", "Selected: Amsterdam");
  await page.keyboard.press("Tab");
  await expectFocus(page, "button", "Delete: Amsterdam");
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveAccessibleName('Delete server "\u2068Amsterdam\u2069"?');
  await expectFocus(page, "button", "Cancel");
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveCount(0);
  await expectFocus(page, "button", "Delete: Amsterdam");

  // A pick gives focus back to the picker, which then names the new choice.
  await tabTo(page, button(page, "Group All Groups"), { back: true });
  await page.keyboard.press("Enter");
  await expectFocus(page, "option", "All Groups");
  await page.keyboard.press("ArrowDown");
  await expectFocus(page, "option", "Manual");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("listbox")).toHaveCount(0);
  await expectFocus(page, "button", "Group Manual");

  // The power button keeps focus through the disconnect.
  await tabTo(page, link(page, "Main"), { back: true });
  await page.keyboard.press("Enter");
  await expectFocus(page, "link", "Main");
  await tabTo(page, button(page, "Disconnect"));
  await page.keyboard.press("Enter");
  await expect(page.locator(".status-conn")).toHaveText("Disconnected");
  await expectFocus(page, "button", "Connect");

  // Deleting a row leaves focus on the next row's Delete.
  await tabTo(page, link(page, "Servers"), { back: true });
  await page.keyboard.press("Enter");
  await tabTo(page, button(page, "Delete: Amsterdam"));
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  await expectFocus(page, "button", "Delete");
  await page.keyboard.press("Enter");
  await expect(page.locator(".srv")).toHaveCount(1);
  await expectFocus(page, "button", "Delete: Berlin");
  expect(core.servers.map((s) => s.name)).toEqual(["Berlin"]);
});

test("keyboard alone: each dialog and question takes focus and gives it back, also when what opened it is gone", async ({ page }) => {
  const core = new FakeCore();
  core.config = { ...core.config, routing_mode: "rules" };
  core.subscriptions = [{ id: "sub-work", name: "Work feed", url: "https://feeds.example.com/w", format: "base64", last_updated: "", auto_update_interval: 6, group_tag: "" }];
  core.feeds.set("https://feeds.example.com/w", [fakeServer("Oslo")]);
  core.rules = [
    { id: "r1", name: "Work", enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".corp.example.com" }] },
    { id: "r2", name: "Later", enabled: true, action: "block", conditions: [{ type: "domain_keyword", value: "ads" }] },
  ];
  const update = { current_version: "0.2.0", latest_version: "0.3.1", download_url: "https://downloads.example.com/tessal.exe" };
  await installFake(page, { backend: { ...core.backend(), check_for_updates: () => update } });
  await page.goto("/subscriptions");
  await expectFocus(page, "button", "Later");
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveCount(0);
  await expectFocus(page, "link", "Subscriptions");

  await tabTo(page, button(page, "+ Add"));
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveAccessibleName("Add Subscription");
  await expectFocus(page, "textbox", "URL");
  await page.keyboard.type("https://feeds.example.com/missing");
  await tabTo(page, button(page, "Add"));
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toContainText("HTTP 404");
  await expectFocus(page, "textbox", "URL");
  await expect(page.locator(":focus")).toHaveAccessibleDescription(/HTTP 404/);
  await tabTo(page, button(page, "Cancel"));
  await page.keyboard.press("Enter");
  await expectFocus(page, "button", "+ Add");

  await tabTo(page, button(page, "Refresh: Work feed"));
  await page.keyboard.press("Enter");
  await expect(page.getByRole("status").filter({ hasText: "Servers updated" })).toBeVisible();
  await expectFocus(page, "button", "Refresh: Work feed");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await expect(page.getByText('Delete "\u2068Work feed\u2069"?')).toBeVisible();
  await expectFocus(page, "button", "Cancel");
  await page.keyboard.press("Enter");
  await expectFocus(page, "button", "Delete: Work feed");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Shift+Tab");
  await expectFocus(page, "button", "Delete");
  await page.keyboard.press("Enter");
  await expect(page.getByText("No subscriptions yet")).toBeVisible();
  await expectFocus(page, "button", "+ Add");

  await tabTo(page, link(page, "Rules"), { back: true });
  await page.keyboard.press("Enter");
  await tabTo(page, button(page, "Preset rules: China Direct"));
  await expect(page.getByRole("tooltip").first()).toBeVisible();
  await tabTo(page, button(page, "Add Rule"), { back: true });
  await page.keyboard.press("Enter");
  await expectFocus(page, "textbox", "Rule Name");
  await tabTo(page, button(page, "+ Add Condition"));
  await page.keyboard.press("Enter");
  await expect(page.getByRole("button", { name: "Condition 2 type Domain Suffix" })).toBeVisible();
  await expect(dialog(page).getByRole("button", { name: "Remove" })).toHaveCount(2);
  await tabTo(page, dialog(page).getByRole("button", { name: "Remove" }).last(), { back: true });
  await page.keyboard.press("Enter");
  // The last condition cannot be removed; focus goes to its value.
  await expectFocus(page, "textbox", "Conditions 1");
  await tabTo(page, button(page, "Cancel"));
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveCount(0);
  await expectFocus(page, "button", "Add Rule");
  await tabTo(page, page.locator("[data-rule-id=r1]").getByRole("button", { name: "Delete Rule" }));
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveAccessibleName("Delete this rule?");
  await expectFocus(page, "button", "Cancel");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await expect(page.locator("[data-rule-id]")).toHaveCount(1);
  await expect(page.locator(":focus")).toHaveAttribute("data-action", "delete");
  await expectFocus(page, "button", "Delete Rule: Later");
  await expect(page.locator("[data-rule-id=r2] :focus")).toHaveCount(1);

  await tabTo(page, link(page, "Logs"), { back: true });
  await page.keyboard.press("Enter");
  for (const opener of ["Clear", "Reset Statistics"]) {
    await tabTo(page, button(page, opener));
    await page.keyboard.press("Enter");
    await expectFocus(page, "button", "Cancel");
    await page.keyboard.press("Enter");
    await expect(dialog(page)).toHaveCount(0);
    await expectFocus(page, "button", opener);
  }

  await tabTo(page, link(page, "Settings"), { back: true });
  await page.keyboard.press("Enter");
  await tabTo(page, button(page, "Theme Dark"));
  await page.keyboard.press("Enter");
  await expectFocus(page, "option", "Dark");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  await expect(page.locator("html")).toHaveClass("app light");
  await expectFocus(page, "button", "Theme Light");
});

test("keyboard alone through the wizard: focus follows each step and each dialog returns it", async ({ page }) => {
  const core = new FakeCore();
  await installFake(page, { backend: core.backend(), firstRun: true });
  await page.goto("/");
  await expect(page.getByRole("main")).toBeVisible();
  await expect(page.getByRole("group")).toHaveAccessibleName("Welcome to Tessal");
  await tabTo(page, button(page, "Get Started"));
  await page.keyboard.press("Enter");
  await expectFocus(page, "button", "Add Subscription");
  await page.keyboard.press("Enter");
  await expectFocus(page, "textbox", "URL");
  await tabTo(page, button(page, "Cancel"));
  await page.keyboard.press("Enter");
  await expectFocus(page, "button", "Add Subscription");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await expectFocus(page, "textbox", "Server Link");
  await page.keyboard.type("vless://0b5c@nl.example.net:443#Amsterdam");
  await tabTo(page, button(page, "Add Server"));
  await page.keyboard.press("Enter");
  await expect(dialog(page)).toHaveCount(0);
  await expectFocus(page, "button", "Add Server Manually");
  await tabTo(page, button(page, "Next"));
  await page.keyboard.press("Enter");
  await expect(page.getByRole("group")).toHaveAccessibleName("Health Check");
  await expectFocus(page, "button", "Next");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await expectFocus(page, "button", "Back");
  await tabTo(page, button(page, "Next"));
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("group")).toHaveAccessibleName("You're all set!");
  await expectFocus(page, "button", "Start Using Tessal");
});

test("notifications share one live region, errors read at once; the state line is read when it changes; the pulse rests under reduced motion", async ({ page }) => {
  const core = new FakeCore();
  core.servers = [fakeServer("Oslo", { id: "s1" })];
  core.config = { ...core.config, last_server_id: "s1" };
  core.autostartFails = true;
  await page.emulateMedia({ reducedMotion: "reduce" });
  await installFake(page, { backend: core.backend() });
  await page.goto("/");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Main");
  await expect(page.locator(".status-conn")).toHaveAttribute("aria-live", "polite");
  await page.locator(".connect-pill").click();
  await expect(page.locator(".power-wrap.on")).toHaveCount(1);
  const animations = await page.locator(".pulse").evaluateAll((rings) => rings.map((r) => getComputedStyle(r).animationName));
  expect(animations).toEqual(["none", "none", "none"]);

  await link(page, "Settings").click();
  await page.getByRole("switch", { name: "Launch at startup" }).click();
  const error = page.getByRole("status").filter({ hasText: "access denied" });
  await expect(error).toHaveAttribute("aria-live", "assertive");
  const region = page.locator("[aria-live]").filter({ has: error }).first();
  await expect(region).toHaveAttribute("aria-live", "polite");
});
