import { expect, test } from "@playwright/test";

import { defaultConfig, emit, installFake, recorded, release, sent } from "./fakeShim";

const NAV = ["Main", "Servers", "Subscriptions", "Rules", "Logs", "Settings", "About"];

test.afterEach(async ({ page }) => {
  expect((await recorded(page)).violations).toEqual([]);
});

test("the layout shows the seven links in order and follows the route", async ({ page }) => {
  await installFake(page);
  await page.goto("/");
  const links = page.locator("nav .nav-item");
  await expect(links).toHaveText(NAV);
  await expect(page.locator(".nav-item.active")).toHaveText("Main");
  await links.nth(1).click();
  await expect(page).toHaveURL(/\/servers$/);
  await expect(page.locator(".nav-item.active")).toHaveText("Servers");
  await expect(page.locator(".status-conn")).toHaveText("Disconnected");
  await expect(page.getByRole("note")).toHaveCount(0);
});

test("the theme button cycles light, dark and system, saving each and following the system", async ({ page }) => {
  await installFake(page, { replies: { get_config: { ...defaultConfig, theme: "light" } } });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto("/");
  const html = page.locator("html");
  await expect(html).toHaveClass("app light");
  const toggle = page.locator(".theme-toggle");
  await toggle.click();
  await expect(toggle).toHaveAttribute("title", "Theme: dark");
  await expect(html).toHaveClass("app");
  await toggle.click();
  await expect(toggle).toHaveAttribute("title", "Theme: system");
  await expect(html).toHaveClass("app");
  await page.emulateMedia({ colorScheme: "light" });
  await expect(html).toHaveClass("app light");
  await page.emulateMedia({ colorScheme: "dark" });
  await expect(html).toHaveClass("app");
  await toggle.click();
  await expect(html).toHaveClass("app light");
  const themes = (await sent(page, "update_config")).map((a) => (a.config as { theme: string }).theme);
  expect(themes).toEqual(["dark", "system", "light"]);
});

test("a stored language replaces English when the settings arrive, and the tray is re-sent in it", async ({ page }) => {
  await installFake(page, {
    replies: { get_config: { ...defaultConfig, language: "ru" } },
    held: ["get_config"],
  });
  await page.goto("/");
  await expect(page.locator("nav .nav-item").first()).toHaveText("Main");
  await release(page, "get_config");
  await expect(page.locator("nav .nav-item")).toHaveText([
    "Главная",
    "Серверы",
    "Подписки",
    "Правила",
    "Журнал",
    "Настройки",
    "О программе",
  ]);
  await expect(page.locator(".status-conn")).toHaveText("Отключено");
  await expect
    .poll(async () => (await sent(page, "refresh_tray_menu")).map((a) => (a.data as { i18n: { quit: string } }).i18n.quit))
    .toEqual(expect.arrayContaining(["Quit", "Выход"]));
  const last = (await sent(page, "refresh_tray_menu")).at(-1)!.data as { i18n: Record<string, string> };
  expect(Object.values(last.i18n)).toHaveLength(16);
  expect(last.i18n.showWindow).toBe("Показать окно");
});

test("the update dialog opens the download through the host and closes at once", async ({ page }) => {
  const info = { current_version: "0.2.0", latest_version: "0.3.1", download_url: "https://downloads.example.com/tessal-0.3.1.exe" };
  await installFake(page, { replies: { check_for_updates: info } });
  await page.goto("/");
  const dialog = page.getByRole("dialog");
  await expect(dialog).toContainText("Update Available");
  await expect(dialog).toContainText("Tessal 0.3.1 is available (you have 0.2.0). Download the new version?");
  await dialog.getByRole("button", { name: "Download" }).click();
  await expect(dialog).toHaveCount(0);
  expect((await recorded(page)).opened).toEqual([info.download_url]);
  expect(await sent(page, "check_for_updates")).toHaveLength(1);
});

test("without a host the page shows the browser banner and sends nothing", async ({ page }) => {
  await installFake(page, { noHost: true });
  await page.goto("/settings");
  await expect(page.getByRole("note")).toContainText("Browser dev mode");
  await expect(page.getByRole("note").locator("code")).toHaveText("./scripts/run.sh");
  await expect(page.locator(".nav-item.active")).toHaveText("Settings");
  expect((await recorded(page)).calls).toEqual([]);
});

test("a lost connection raises a warning toast whose button opens the servers", async ({ page }) => {
  await installFake(page, { replies: { get_connection_state: "Connected" } });
  await page.goto("/");
  await expect(page.locator(".status-conn")).toHaveText("Connected");
  await emit(page, "connection-state-changed", "Error");
  const toast = page.getByRole("status").filter({ hasText: "Connection lost" });
  await expect(toast).toBeVisible();
  await toast.getByRole("button", { name: "Servers" }).click();
  await expect(page).toHaveURL(/\/servers$/);
  await expect(toast).toBeVisible();
  await toast.getByRole("button", { name: "Dismiss" }).click();
  await expect(toast).toHaveCount(0);
});

test("screenshots of the layout in both themes", async ({ page }) => {
  const servers = [{ id: "s1", name: "🇳🇱 Amsterdam", favorite: true, status: "available" }];
  for (const theme of ["dark", "light"]) {
    await installFake(page, { replies: { get_config: { ...defaultConfig, theme }, list_servers: servers } });
    await page.goto("/");
    await expect(page.locator("html")).toHaveClass(theme === "light" ? "app light" : "app");
    await emit(page, "subscription-truncated", { subscription_id: "x", kept: 1000, dropped: 20 });
    await expect(page.getByRole("status")).toHaveClass(/opacity-100/);
    await page.waitForTimeout(400);
    await page.screenshot({ path: `screenshots/layout-${theme}.png` });
  }
});
