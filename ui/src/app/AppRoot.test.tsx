import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { AppConfig, TrayMenuData } from "../bridge/types";
import { configStore } from "../state/config";
import { notificationsStore } from "../state/notifications";
import { installFakeHost, settle, type FakeHost } from "../testing/fakeHost";
import { server } from "../testing/fixtures";
import { storedSettings, type StoredSettings } from "../testing/settings";
import { resetStores } from "../testing/stores";
import { AppRoot } from "./AppRoot";

let host: FakeHost;
let settings: StoredSettings;

function installCore(change: Partial<AppConfig> = {}) {
  settings = storedSettings(change);
  host = installFakeHost({
    ...settings.answers,
    list_servers: [server("a")],
    list_subscriptions: [],
    get_connection_state: "Disconnected",
    get_preset_rulesets: [],
    list_routing_rules: [],
    refresh_tray_menu: null,
    check_for_updates: null,
    get_memory_stats: { rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" },
    fetch_subscription: [],
  });
}

async function renderRoot() {
  render(<AppRoot />);
  await act(() => settle(30));
}

const trayRecords = () => host.commands("refresh_tray_menu").map((a) => a.data as TrayMenuData);

describe("AppRoot", () => {
  beforeEach(() => {
    resetStores();
    window.localStorage.setItem("tessal_onboarding_done", "true");
    window.history.pushState({}, "", "/");
    vi.spyOn(console, "info").mockImplementation(() => {});
  });
  afterEach(() => {
    host?.uninstall();
    window.localStorage.clear();
    document.documentElement.className = "";
  });

  it("loads the settings, checks for updates once and describes the tray", async () => {
    installCore();
    await renderRoot();
    expect(document.documentElement.classList.contains("app")).toBe(true);
    expect(host.commands("get_config")).toHaveLength(1);
    expect(host.commands("check_for_updates")).toHaveLength(1);
    expect(trayRecords().at(-1)?.i18n.connect).toBe("Connect");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("offers the first stored server when no choice is stored or the stored one is gone", async () => {
    for (const last_server_id of ["", "deleted"]) {
      installCore({ last_server_id });
      await renderRoot();
      expect(screen.queryByText("Select a server first")).toBeNull();
      expect(screen.getByRole("button", { name: "Connect" })).not.toHaveAttribute("aria-disabled", "true");
      cleanup();
      host.uninstall();
      resetStores();
    }
  });

  it("switches every text and the tray labels when the settings' language changes", async () => {
    installCore();
    await renderRoot();
    const sidebar = within(screen.getByRole("navigation"));
    expect(sidebar.getByText("Servers")).toBeInTheDocument();
    const before = trayRecords().length;
    await act(async () => {
      await configStore.getState().updateConfig({ ...configStore.getState().config, language: "ru" });
      await settle(30);
    });
    expect(sidebar.getByText("Серверы")).toBeInTheDocument();
    expect(screen.getByText("Отключено")).toBeInTheDocument();
    expect(trayRecords().length).toBeGreaterThan(before);
    expect(trayRecords().at(-1)?.i18n.quit).toBe("Выход");
  });

  it("leaves the language alone for an empty setting and shows English for an unknown one", async () => {
    installCore({ language: "" });
    await renderRoot();
    expect(screen.getByText("Disconnected")).toBeInTheDocument();
    await act(async () => {
      configStore.setState({ config: { ...settings.stored(), language: "xx" } });
      await settle(10);
    });
    expect(screen.getByText("Disconnected")).toBeInTheDocument();
  });

  it("arms the subscription refresh when the setting rises above 0 and stops it at 0", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      installCore();
      await renderRoot();
      expect(host.commands("list_subscriptions")).toHaveLength(0);
      await act(async () => {
        configStore.setState({ config: { ...settings.stored(), subscription_refresh_hours: 4 } });
        await settle(20);
      });
      expect(host.commands("list_subscriptions")).toHaveLength(1);
      await act(async () => {
        configStore.setState({ config: { ...settings.stored(), subscription_refresh_hours: 0 } });
        await settle(5);
        vi.advanceTimersByTime(10 * 3_600_000);
        await settle(20);
      });
      expect(host.commands("list_subscriptions")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("carries out tray clicks and raises the page-wide toasts once each", async () => {
    installCore();
    await renderRoot();
    await act(async () => {
      host.emit("tray-action", "mode_proxy");
      await settle(20);
    });
    expect(settings.stored().tun_mode).toBe(false);
    await act(async () => {
      host.emit("subscription-truncated", { subscription_id: "s", kept: 1000, dropped: 7 });
      host.emit("subscription-truncated", { subscription_id: "s", kept: 1000, dropped: 7 });
      host.emit("system-proxy-error", null);
      await settle(5);
    });
    expect(notificationsStore.getState().notifications.map((n) => [n.severity, n.message])).toEqual([
      ["warning", "Subscription truncated: kept 1000 servers, dropped 7"],
      ["error", "Failed to set system proxy. Check permissions."],
    ]);
  });

  it("warns of a leak the core's check found, in the chosen language, once while it shows", async () => {
    installCore({ language: "de" });
    await renderRoot();
    const leak = { tun_mode: false, proxied_ip: "203.0.113.7", direct_ip: "203.0.113.7" };
    await act(async () => {
      host.emit("tunnel-leak-detected", leak);
      host.emit("tunnel-leak-detected", { ...leak, tun_mode: true, direct_ip: "198.51.100.2" });
      await settle(5);
    });
    expect(notificationsStore.getState().notifications.map((n) => [n.severity, n.message])).toEqual([
      ["warning", "Datenverkehr läuft möglicherweise am Proxy vorbei"],
    ]);
    expect(await screen.findByRole("status")).toHaveTextContent("Datenverkehr läuft möglicherweise am Proxy vorbei");
  });

  it("suppresses the context menu except over fields", async () => {
    installCore();
    await renderRoot();
    const input = document.createElement("input");
    document.body.append(input);
    expect(fireEvent.contextMenu(screen.getByRole("navigation"))).toBe(false);
    expect(fireEvent.contextMenu(input)).toBe(true);
    input.remove();
  });

  it("in a plain browser shows the banner and runs no background work", async () => {
    await renderRoot();
    expect(screen.getByRole("note")).toHaveTextContent("Browser dev mode");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(console.info).not.toHaveBeenCalled();
    expect(notificationsStore.getState().notifications).toEqual([]);
  });
});
