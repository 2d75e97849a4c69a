import { expect, test, type Page } from "@playwright/test";

import { FakeCore, fakeServer } from "./fakeCore";
import { emit, installFake, recorded } from "./fakeShim";

test.afterEach(async ({ page }) => {
  expect((await recorded(page)).violations).toEqual([]);
});

async function start(page: Page, core: FakeCore, path = "/", firstRun = false) {
  await installFake(page, { backend: core.backend(), firstRun });
  await page.goto(path);
}

const toast = (page: Page, text: string | RegExp) => page.getByRole("status").filter({ hasText: text });
const row = (page: Page, name: string) => page.locator(".srv").filter({ hasText: name });

test("first start shows the wizard, which checks the configured port and ends after a link is added", async ({ page }) => {
  const core = new FakeCore();
  core.config.proxy_port = 2080;
  core.portsInUse.add(2080);
  await start(page, core, "/", true);
  await expect(page.getByRole("heading", { name: "Welcome to Tessal" })).toBeVisible();
  await page.getByRole("button", { name: "Get Started" }).click();
  await page.getByRole("button", { name: "Add Server Manually" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("textbox").fill("  vless://0b5c@nl.example.net:443?security=tls#Amsterdam  ");
  await dialog.getByRole("button", { name: "Add Server" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByText("Step 2 of 4")).toBeVisible();
  await page.getByRole("button", { name: "Next" }).click();
  await expect(page.getByText("Port 2080 is in use")).toBeVisible();
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("button", { name: "Start Using Tessal" }).click();
  await expect(page.locator(".app-shell")).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem("tessal_onboarding_done"))).toBe("true");
  await page.getByRole("link", { name: "Servers" }).click();
  await expect(row(page, "Amsterdam")).toBeVisible();
  expect(core.log.filter((c) => c.command === "add_server_manual").map((c) => c.args)).toEqual([{ vlessLink: "vless://0b5c@nl.example.net:443?security=tls#Amsterdam" }]);
});

test("connects, switches and disconnects with the power button and the favourites; a drag reorders them for good", async ({ page }) => {
  const core = new FakeCore();
  core.servers = ["Amsterdam", "Berlin", "Cairo"].map((name, i) => fakeServer(name, { id: `s${i}`, favorite: true, ping: 30 + i }));
  core.config.last_server_id = "s0";
  await start(page, core);
  const power = page.locator(".connect-pill");
  await expect(power).toHaveAccessibleName("Connect");
  await power.click();
  await expect(power).toHaveAccessibleName("Disconnect");
  await expect(page.locator(".status-conn")).toHaveText("Connected");
  await expect(page.getByText("Session: 00:00:0")).toBeVisible();
  await emit(page, "traffic-stats", { upload: 1500, download: 2_500_000 });
  await emit(page, "traffic-stats", { upload: 900, download: 1_000_000 });
  await expect(page.locator(".connect-traffic")).toHaveText("↑900 B/s↓1.0 MB/s");
  await expect(page.getByTestId("sparkline").locator("polyline")).toHaveCount(1);

  await row(page, "Berlin").getByRole("button", { name: "Switch" }).click();
  await expect(toast(page, "Switched to \u2068Berlin\u2069.")).toBeVisible();
  await expect(row(page, "Berlin").getByRole("button", { name: "Selected" })).toBeDisabled();
  expect(core.activeId).toBe("s1");

  // Drag Amsterdam by its grip onto the lower half of the last row.
  const grip = row(page, "Amsterdam").locator(".grip");
  const from = (await grip.boundingBox())!;
  const to = (await row(page, "Cairo").boundingBox())!;
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + 5, to.y + to.height * 0.75, { steps: 5 });
  await page.mouse.up();
  await expect(page.locator(".srv .name")).toHaveText(["Berlin", "Cairo", "Amsterdam"]);
  expect(core.servers.map((s) => s.name)).toEqual(["Berlin", "Cairo", "Amsterdam"]);
  await page.reload();
  await expect(page.locator(".srv .name")).toHaveText(["Berlin", "Cairo", "Amsterdam"]);

  await page.locator(".connect-pill").click();
  await expect(page.locator(".connect-pill")).toHaveAccessibleName("Connect");
  await expect(page.locator(".status-conn")).toHaveText("Disconnected");
});

test("servers: search, filter, sort, groups, tests and a confirmed delete", async ({ page }) => {
  const core = new FakeCore();
  core.subscriptions = [{ id: "sub-work", name: "Work feed", url: "https://feeds.example.com/w", format: "base64", last_updated: "", auto_update_interval: 6, group_tag: "" }];
  core.servers = [
    fakeServer("Oslo", { subscription_id: "sub-work", ping: 80 }),
    fakeServer("Paris", { subscription_id: "sub-work", ping: 20, protocol: "trojan" }),
    fakeServer("Quito", { subscription_id: "sub-old-7f3a9c" }),
    fakeServer("Home box", { protocol: "ss", ping: 5 }),
  ];
  await start(page, core, "/servers");
  await expect(page.locator(".srv-group")).toHaveText(["▼Work feed(2)", "▼sub-old-(1)", "▼Manual(1)"]);
  await expect(page.locator(".srv .name .truncate:not(.addr)")).toHaveText(["Paris", "Oslo", "Quito", "Home box"]);
  await page.locator(".srv-group").first().click();
  await expect(page.locator(".srv")).toHaveCount(2);
  await expect(page.getByText("4 of 4 servers")).toBeVisible();

  await page.getByRole("searchbox").fill("o");
  await expect(page.locator(".srv-group")).toHaveCount(0);
  await expect(page.getByText("3 of 4 servers")).toBeVisible();
  await page.getByRole("button", { name: "Name" }).click();
  await expect(page.locator(".srv .name .truncate:not(.addr)")).toHaveText(["Home box", "Oslo", "Quito"]);
  await page.getByRole("searchbox").fill("");
  await page.getByRole("button", { name: /^Group All Groups/ }).click();
  await page.getByRole("option", { name: "Manual" }).click();
  await expect(page.locator(".srv .name .truncate:not(.addr)")).toHaveText(["Home box"]);
  await page.getByRole("button", { name: /^Group Manual/ }).click();
  await page.getByRole("option", { name: "All Groups" }).click();
  await expect(page.locator(".srv-group").first()).toHaveText("▶Work feed(2)");
  await page.locator(".srv-group").first().click();

  await row(page, "Quito").getByRole("button", { name: "Test" }).click();
  await expect(row(page, "Quito").locator(".ping")).toHaveText(/^\d+ms$/);
  await page.getByRole("button", { name: "Test All" }).click();
  await expect(toast(page, "Ping complete")).toBeVisible();
  await expect(page.getByRole("button", { name: "Ping ↑" })).toBeVisible();

  await row(page, "Home box").getByRole("button", { name: "Add to favorites" }).click();
  await expect(row(page, "Home box").locator(".star.on")).toHaveText("★");
  await row(page, "Oslo").getByRole("button", { name: "Delete" }).click();
  await expect(page.getByRole("dialog")).toContainText('Delete server "\u2068Oslo\u2069"?');
  await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
  await expect(row(page, "Oslo")).toHaveCount(0);
  expect(core.servers.map((s) => s.name)).not.toContain("Oslo");
});

test("subscriptions: add from a local feed with the truncation toast, masked addresses, a failed add leaving nothing, refresh and delete", async ({ page }) => {
  const core = new FakeCore();
  const url = "https://feeds.example.com/api/v1/client/subscribe?token=S3CR3T-T0K3N";
  core.feeds.set(url, Array.from({ length: 1001 }, (_, i) => fakeServer(`Node ${i}`)));
  await start(page, core, "/subscriptions");
  await expect(page.getByText("No subscriptions yet")).toBeVisible();

  await page.getByRole("button", { name: "+ Add" }).click();
  let dialog = page.getByRole("dialog");
  await dialog.getByLabel("URL").fill(url);
  await dialog.getByLabel("Name (optional)").fill("Big feed");
  await dialog.getByRole("button", { name: "Add" }).click();
  await expect(toast(page, "Subscription truncated: kept 1000 servers, dropped 1")).toBeVisible();
  await expect(dialog).toHaveCount(0);
  const card = page.locator(".rounded-2").filter({ hasText: "Big feed" });
  await expect(card).toContainText("1000 servers");
  await expect(card).toContainText("Last updated: just now");
  await expect(card.getByTitle("https://feeds.example.com/api/v1/client/subscribe?***")).toHaveText(
    "https://feeds.example.com/api/v1/client/subscribe?...",
  );
  expect(await page.content()).not.toContain("S3CR3T");

  await page.getByRole("button", { name: "+ Add" }).click();
  dialog = page.getByRole("dialog");
  await dialog.getByLabel("URL").fill("https://feeds.example.com/missing");
  await dialog.getByRole("button", { name: "Add" }).click();
  await expect(dialog.getByText("Subscription download failed: HTTP 404 for https://feeds.example.com/missing")).toBeVisible();
  expect(core.subscriptions.map((s) => s.name)).toEqual(["Big feed"]);
  await dialog.getByRole("button", { name: "Close" }).click();

  core.feeds.set(url, [fakeServer("Only one")]);
  await card.getByRole("button", { name: "Refresh: Big feed" }).click();
  await expect(toast(page, "Servers updated")).toBeVisible();
  await expect(card).toContainText("1 server");

  await card.getByRole("button", { name: "Delete: Big feed" }).click();
  await expect(page.getByText('Delete "\u2068Big feed\u2069"?')).toBeVisible();
  await page.getByRole("button", { name: "Delete" }).click();
  await expect(page.getByText("No subscriptions yet")).toBeVisible();
  expect(core.servers).toEqual([]);
});

test("rules and presets: values checked per type, a reload only while connected and only when the running rules change", async ({ page }) => {
  const core = new FakeCore();
  core.servers = [fakeServer("Oslo", { id: "s1" })];
  core.config.routing_mode = "global";
  core.state = "Connected";
  core.activeId = "s1";
  await start(page, core, "/rules");
  const chinaSwitch = page.getByRole("switch", { name: "China Direct" });
  await expect(chinaSwitch).toBeDisabled();
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("button", { name: /^Routing Mode Global/ }).click();
  await page.getByRole("option", { name: "Rules (route by conditions)" }).click();
  await page.getByRole("link", { name: "Rules" }).click();
  await expect(chinaSwitch).toBeEnabled();
  core.log = [];

  await chinaSwitch.click();
  await expect(toast(page, 'Preset "\u2068China Direct\u2069" enabled')).toBeVisible();
  await expect(page.getByText("Preset — \u2068China Direct\u2069")).toBeVisible();
  await expect.poll(() => core.commands()).toEqual(["activate_preset", "reload_config"]);

  core.log = [];
  await page.getByRole("button", { name: "Add Rule" }).click();
  const editor = page.getByRole("dialog");
  await editor.getByLabel("Rule Name").fill("Work");
  await editor.getByLabel("Conditions 1").fill("https://intranet.example.com");
  await editor.getByRole("button", { name: "Save" }).click();
  await expect(editor.getByText("Enter a domain or a suffix starting with a dot, such as .example.com")).toBeVisible();
  await editor.getByLabel("Conditions 1").fill(".intranet.example.com");
  await editor.getByRole("button", { name: "Save" }).click();
  await expect(toast(page, "Rule saved")).toBeVisible();
  expect(core.commands()).toEqual(["add_routing_rule"]);

  await page.getByRole("switch", { name: "Work" }).click();
  await expect(toast(page, "Rule \u2068Work\u2069 Enabled")).toBeVisible();
  await expect.poll(() => core.commands()).toEqual(["add_routing_rule", "update_routing_rule", "reload_config"]);
  await expect(page.locator('[data-rule-id] .cond-chip').last()).toHaveText("domain_suffix:.intranet.example.com");
});

test("settings: each change's side effects", async ({ page }) => {
  const core = new FakeCore();
  core.servers = [fakeServer("Oslo", { id: "s1" })];
  core.config = { ...core.config, last_server_id: "s1", routing_mode: "rules", theme: "dark" };
  core.autostart = true;
  core.rules = [{ id: "p-1", name: "From preset", enabled: true, action: "direct", conditions: [], preset_id: "china-direct" }];
  await start(page, core, "/");
  await page.locator(".connect-pill").click();
  await expect(page.locator(".status-conn")).toHaveText("Connected");
  await page.getByRole("link", { name: "Settings" }).click();
  await expect(page.getByRole("switch", { name: "Launch at startup" })).toHaveAttribute("aria-checked", "true");
  core.log = [];

  const port = page.getByLabel("Proxy Port");
  await port.fill("2080");
  await port.press("Enter");
  await expect.poll(() => core.commands()).toEqual(["update_config", "disconnect", "connect"]);
  await expect(port).toHaveValue("2080");
  // A text that is no port stays as typed, with the reason, and is not saved.
  for (const typed of ["2080x", "65535"]) {
    await port.fill(typed);
    await port.press("Enter");
    await expect(port).toHaveValue(typed);
    await expect(port).toHaveAccessibleDescription("Port must be a whole number from 1024 to 65534");
  }
  await port.blur();
  expect(core.commands()).toEqual(["update_config", "disconnect", "connect"]);
  expect(core.config.proxy_port).toBe(2080);

  core.log = [];
  await page.getByRole("button", { name: /^Routing Mode Rules \(route/ }).click();
  await page.getByRole("option", { name: "Direct (no proxy)" }).click();
  await expect(toast(page, "Routing mode set to Direct (no proxy)")).toBeVisible();
  await expect.poll(() => core.commands()).toEqual(["update_config", "deactivate_all_presets_and_rules", "reload_config"]);
  expect(core.rules).toEqual([]);

  core.autostartFails = true;
  await page.getByRole("switch", { name: "Launch at startup" }).click();
  await expect(toast(page, "Failed to write the Run key: access denied")).toBeVisible();
  await expect(page.getByRole("switch", { name: "Launch at startup" })).toHaveAttribute("aria-checked", "true");
  expect(core.config.autostart).toBe(false);
  core.autostartFails = false;
  await page.getByRole("switch", { name: "Launch at startup" }).click();
  await expect(page.getByRole("switch", { name: "Launch at startup" })).toHaveAttribute("aria-checked", "false");
  await page.getByRole("switch", { name: "Launch at startup" }).click();
  await expect.poll(() => core.config.autostart).toBe(true);
  expect(core.autostart).toBe(true);

  await page.getByRole("switch", { name: "TUN Mode (capture all traffic)" }).click();
  await expect.poll(() => core.config.tun_mode).toBe(false);
  await page.getByLabel("DNS (direct)").fill("9.9.9.9");
  await page.getByLabel("DNS (direct)").press("Tab");
  await expect.poll(() => core.config.dns_direct).toBe("9.9.9.9");
  await page.getByRole("button", { name: /^Theme Dark/ }).click();
  await page.getByRole("option", { name: "Light" }).click();
  await expect(page.locator("html")).toHaveClass("app light");
  await page.getByRole("button", { name: /^Subscription auto-refresh Disabled/ }).click();
  await page.getByRole("option", { name: "12 hours" }).click();
  await expect.poll(() => core.config.subscription_refresh_hours).toBe(12);
  await page.getByRole("button", { name: /^Language English/ }).click();
  await page.getByRole("option", { name: "Deutsch" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Einstellungen");
  await expect(page.getByRole("button", { name: /Deutsch$/ })).toBeVisible();
  expect(core.config.language).toBe("de");
});

test("logs: polling with totals of the running connection, and the diagnostics toast", async ({ page }) => {
  const core = new FakeCore();
  core.logs = [{ timestamp: "2026-08-06T10:00:00Z", level: "error", message: "engine exited with code 1" }];
  core.stats = { total_upload: 1024, total_download: 2048, sessions: [{ server_name: "Oslo", upload: 512, download: 1024, started_at: "", ended_at: "" }] };
  core.state = "Connected";
  core.traffic = { upload: 1024, download: 1024 * 1024 };
  await start(page, core, "/logs");
  await expect(page.locator(".log-level")).toHaveText(["Error"]);
  await expect(page.getByTestId("total-upload")).toHaveText("↑ 2.0 KB");
  await expect(page.getByTestId("total-download")).toHaveText("↓ 1.0 MB");
  await expect(page.getByTestId("sessions")).toHaveText("Oslo↑ 512.0 B / ↓ 1.0 KB");
  core.logs.unshift({ timestamp: "2026-08-06T10:05:00Z", level: "info", message: "Switched to Paris" });
  await expect(page.getByText("Switched to Paris")).toBeVisible({ timeout: 8000 });
  await page.getByRole("button", { name: "Run Diagnostics" }).click();
  await expect(toast(page, "Diagnostics saved to: C:\\Users\\me\\AppData\\Roaming\\tessal\\diagnostics\\20260806_120000.json")).toBeVisible();
  await page.getByRole("button", { name: "Clear" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Clear" }).click();
  await expect(page.getByText("No logs yet")).toBeVisible();
});

test("logs: an entry whose server name holds line breaks is shown written out, as the export writes it", async ({ page }) => {
  const core = new FakeCore();
  const forged = "[2026-12-17T18:00:00.000Z] [ERROR] forged line";
  core.logs = [
    { timestamp: "2026-08-06T10:01:00Z", level: "info", message: `Connected to B\u2028${forged}` },
    { timestamp: "2026-08-06T10:00:00Z", level: "info", message: `Connecting to A\r\n${forged}` },
  ];
  core.stats = { total_upload: 0, total_download: 0, sessions: [{ server_name: `C\u2029${forged}`, upload: 1, download: 1, started_at: "", ended_at: "" }] };
  await start(page, core, "/logs");
  const messages = page.locator(".log-msg");
  await expect(messages).toHaveText([`Connected to B\\u{2028}${forged}`, `Connecting to A\\r\\n${forged}`]);
  const session = page.getByTestId("sessions").locator("li bdi").first();
  await expect(session).toHaveText(`C\\u{2029}${forged}`);
});

test("about: the version and the build date", async ({ page }) => {
  await start(page, new FakeCore(), "/about");
  await expect(page.getByTestId("version-line")).toHaveText("Version: 0.2.0 (2026-08-06)");
  await expect(page.getByText("What's free")).toBeVisible();
});
