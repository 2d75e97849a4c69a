// Pictures of the seven screens in both themes over stores the real core
// holds, for looking at (they land beside the other browser-test pictures).
import { after, before, test } from "node:test";

import { closePage, invoke, openPage, screenshot, serverRecord, startFeed, startHost, stopHost, vlessLink } from "./support.js";

let host;
let feed;

before(async () => {
  feed = await startFeed({
    "/api/v1/client/subscribe?token=0f9e8d7c6b5a": [
      ["🇳🇱", "Amsterdam"],
      ["🇩🇪", "Frankfurt"],
      ["🇺🇸", "New York"],
      ["🇸🇬", "Singapore"],
    ]
      .map(([flag, name]) => vlessLink(`${flag} ${name}`, `${name.toLowerCase().replace(" ", "-")}.test`))
      .join("\n"),
  });
  host = await startHost({
    "logs.json": [
      { timestamp: "2026-08-06T09:58:00Z", level: "info", message: "Connected to 🇳🇱 Amsterdam" },
      { timestamp: "2026-08-06T10:02:41Z", level: "error", message: "Engine stopped answering; connection lost" },
      { timestamp: "2026-08-06T10:12:09Z", level: "info", message: "Switched to 🇩🇪 Frankfurt" },
    ],
    "stats.json": {
      total_upload: 734_003_200,
      total_download: 5_368_709_120,
      sessions: [
        { started_at: "", ended_at: "", upload: 12_582_912, download: 318_767_104, server_name: "🇳🇱 Amsterdam" },
        { started_at: "", ended_at: "", upload: 3_145_728, download: 94_371_840, server_name: "🇩🇪 Frankfurt" },
      ],
    },
  });
});

after(async () => {
  await stopHost(host);
  await feed?.close();
});

test("the seven screens in both themes", async () => {
  const setup = await openPage(host, "/about", { onboarded: true });
  await invoke(setup.page, "add_subscription_with_fetch", {
    url: feed.url("/api/v1/client/subscribe?token=0f9e8d7c6b5a"),
    name: "Work feed",
  });
  for (const [i, server] of (await invoke(setup.page, "list_servers")).entries()) {
    await invoke(setup.page, "update_server", { server: { ...server, ping: 30 + 40 * i, favorite: i < 3 } });
  }
  await invoke(setup.page, "add_server", {
    server: serverRecord("home", "Home router", { protocol: "ss", password: "pw", method: "aes-128-gcm", ping: 3 }),
  });
  const [preset] = await invoke(setup.page, "get_preset_rulesets");
  await invoke(setup.page, "activate_preset", { presetId: preset.id });
  await invoke(setup.page, "add_routing_rule", {
    rule: {
      id: "work",
      name: "Work intranet",
      enabled: true,
      action: "direct",
      conditions: [
        { type: "domain_suffix", value: ".corp.test" },
        { type: "ip_cidr", value: "10.20.0.0/16" },
      ],
    },
  });
  await closePage(setup);

  for (const theme of ["dark", "light"]) {
    const opened = await openPage(host, "/", { onboarded: true, theme });
    const { page } = opened;
    await page.locator(".connect-pill").waitFor();
    await page.locator(".srv").first().waitFor();
    await screenshot(page, `screen-main-${theme}`);
    const screens = [
      ["Servers", "servers", ".srv-group"],
      ["Subscriptions", "subscriptions", "text=Work feed"],
      ["Rules", "rules", ".cond-chip"],
      ["Logs", "logs", ".log-row"],
      ["Settings", "settings", "text=Proxy Port"],
      ["About", "about", "text=What's free"],
    ];
    for (const [link, name, ready] of screens) {
      await page.getByRole("link", { name: link, exact: true }).click();
      await page.locator(ready).first().waitFor();
      // Toasts and transitions settle before the picture.
      await page.waitForTimeout(400);
      await screenshot(page, `screen-${name}-${theme}`);
    }
    await closePage(opened);
  }
});
