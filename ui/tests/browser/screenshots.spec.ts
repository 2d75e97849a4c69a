import { expect, test, type Page } from "@playwright/test";

import { FakeCore, fakeServer } from "./fakeCore";
import { emit, installFake, recorded } from "./fakeShim";

// Pictures of every screen and of the wizard in both themes, for looking at;
// they land in ui/screenshots/.

test.afterEach(async ({ page }) => {
  expect((await recorded(page)).violations).toEqual([]);
});

function furnishedCore(theme: string): FakeCore {
  const core = new FakeCore();
  core.config = { ...core.config, theme, routing_mode: "rules", last_server_id: "nl" };
  core.subscriptions = [
    {
      id: "sub-work",
      name: "Work feed",
      url: "https://feeds.example.com/api/v1/client/subscribe?token=0f9e8d7c6b5a",
      format: "base64",
      last_updated: new Date(Date.now() - 65 * 60_000).toISOString(),
      auto_update_interval: 6,
      group_tag: "",
    },
    { id: "sub-new", name: "Friends", url: "https://sub.example.org/s/friends", format: "auto", last_updated: "", auto_update_interval: 6, group_tag: "" },
  ];
  core.servers = [
    fakeServer("🇳🇱 Amsterdam", { id: "nl", favorite: true, ping: 34, subscription_id: "sub-work" }),
    fakeServer("🇩🇪 Frankfurt", { id: "de", favorite: true, ping: 41, subscription_id: "sub-work", protocol: "vmess" }),
    fakeServer("🇯🇵 Tokyo", { id: "jp", favorite: true, ping: null, status: "unavailable", subscription_id: "sub-work", protocol: "trojan" }),
    fakeServer("🇺🇸 New York", { id: "us", ping: 98, subscription_id: "sub-work", protocol: "hysteria2" }),
    fakeServer("🇸🇬 Singapore", { id: "sg", ping: 182, subscription_id: "sub-work", protocol: "tuic" }),
    fakeServer("Home router", { id: "home", ping: 3, protocol: "ss" }),
  ];
  core.rules = [
    { id: "r1", name: "Work intranet", enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".corp.example.com" }, { type: "ip_cidr", value: "10.20.0.0/16" }] },
    { id: "r2", name: "Trackers", enabled: false, action: "block", conditions: [{ type: "domain_keyword", value: "tracker" }] },
    { id: "block-ads-1", name: "Block ad domains", enabled: true, action: "block", conditions: [{ type: "domain_keyword", value: "adservice" }], preset_id: "block-ads" },
  ];
  core.logs = [
    { timestamp: "2026-08-06T10:12:09Z", level: "info", message: "Switched to 🇩🇪 Frankfurt" },
    { timestamp: "2026-08-06T10:02:41Z", level: "error", message: "Engine stopped answering; connection lost" },
    { timestamp: "2026-08-06T09:58:00Z", level: "info", message: "Connected to 🇳🇱 Amsterdam" },
  ];
  core.stats = {
    total_upload: 734_003_200,
    total_download: 5_368_709_120,
    sessions: [
      { server_name: "🇳🇱 Amsterdam", upload: 12_582_912, download: 318_767_104, started_at: "", ended_at: "" },
      { server_name: "🇩🇪 Frankfurt", upload: 3_145_728, download: 94_371_840, started_at: "", ended_at: "" },
    ],
  };
  return core;
}

async function settleToasts(page: Page) {
  // Toasts and the wizard's dots move for 300 ms; the pictures wait for them.
  await page.waitForTimeout(400);
}

for (const theme of ["dark", "light"]) {
  test(`screenshots of the seven screens in the ${theme} theme`, async ({ page }) => {
    const core = furnishedCore(theme);
    await installFake(page, { backend: core.backend() });
    await page.goto("/");
    await expect(page.locator("html")).toHaveClass(theme === "light" ? "app light" : "app");
    await page.locator(".connect-pill").click();
    await expect(page.locator(".status-conn")).toHaveText("Connected");
    for (let i = 0; i < 40; i++) {
      const download = Math.round(400_000 + 300_000 * Math.sin(i / 4) + 50_000 * (i % 5));
      await emit(page, "traffic-stats", { upload: Math.round(download / 9), download });
    }
    await page.waitForTimeout(1200);
    await page.screenshot({ path: `screenshots/main-${theme}.png` });

    const shots: [string, string, string][] = [
      ["Servers", "servers", ".srv"],
      ["Subscriptions", "subscriptions", "text=Work feed"],
      ["Rules", "rules", ".cond-chip"],
      ["Logs", "logs", ".log-row"],
      ["Settings", "settings", "text=Launch at startup"],
      ["About", "about", "text=What's free"],
    ];
    for (const [link, name, ready] of shots) {
      await page.getByRole("link", { name: link, exact: true }).click();
      await page.locator(ready).first().waitFor();
      if (name === "servers") await page.getByRole("button", { name: "Test All" }).click();
      await settleToasts(page);
      await page.screenshot({ path: `screenshots/${name}-${theme}.png` });
    }
  });

  test(`screenshots of the seven screens right to left in the ${theme} theme`, async ({ page }) => {
    const core = furnishedCore(theme);
    core.config = { ...core.config, language: "fa" };
    await installFake(page, { backend: core.backend() });
    await page.goto("/");
    await expect(page.locator("html")).toHaveAttribute("dir", "rtl");
    await expect(page.locator("html")).toHaveAttribute("lang", "fa");
    await page.locator(".connect-pill").waitFor();
    // Written right to left, the sidebar stands at the window's right edge.
    const sidebar = await page.locator("nav").first().boundingBox();
    expect(sidebar!.x).toBeGreaterThan(450);
    await settleToasts(page);
    await page.screenshot({ path: `screenshots/main-rtl-${theme}.png` });
    const shots: [string, string][] = [
      ["servers", ".srv"],
      ["subscriptions", "text=Work feed"],
      ["rules", ".cond-chip"],
      ["logs", ".log-row"],
      ["settings", '[role="switch"]'],
      ["about", "h1"],
    ];
    for (const [name, ready] of shots) {
      await page.locator(`nav a[href="/${name}"]`).click();
      await page.locator(ready).first().waitFor();
      await settleToasts(page);
      await page.screenshot({ path: `screenshots/${name}-rtl-${theme}.png` });
    }
  });

  test(`screenshots of the wizard in the ${theme} setting`, async ({ page }) => {
    const core = new FakeCore();
    core.config = { ...core.config, theme };
    await installFake(page, { backend: core.backend(), firstRun: true });
    await page.goto("/");
    await page.getByRole("button", { name: "Get Started" }).waitFor();
    await settleToasts(page);
    await page.screenshot({ path: `screenshots/wizard-1-${theme}.png` });
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.getByRole("button", { name: "Add Subscription" }).click();
    await page.getByRole("dialog").getByLabel("URL").fill("https://feeds.example.com/missing");
    await page.getByRole("dialog").getByRole("button", { name: "Add" }).click();
    await page.getByRole("dialog").getByText(/download failed/).waitFor();
    await settleToasts(page);
    await page.screenshot({ path: `screenshots/wizard-2-${theme}.png` });
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Port 1080 is available ✓").waitFor();
    await settleToasts(page);
    await page.screenshot({ path: `screenshots/wizard-3-${theme}.png` });
  });
}
