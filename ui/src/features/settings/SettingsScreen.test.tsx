import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { AppConfig } from "../../bridge/types";
import { activeLanguage } from "../../i18n";
import { connectionStore } from "../../state/connection";
import { notificationsStore } from "../../state/notifications";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { server } from "../../testing/fixtures";
import { flush, renderScreen } from "../../testing/render";
import { storedSettings, type StoredSettings } from "../../testing/settings";
import { resetStores } from "../../testing/stores";
import { SettingsScreen } from "./SettingsScreen";

let host: FakeHost;
let settings: StoredSettings;

function installCore(change: Partial<AppConfig> = {}) {
  settings = storedSettings(change);
  host = installFakeHost({
    ...settings.answers,
    deactivate_all_presets_and_rules: null,
    reload_config: null,
    connect: null,
    disconnect: null,
  });
}

const port = () => screen.getByLabelText("Proxy Port") as HTMLInputElement;
const saved = () => host.commands("update_config").map((a) => a.config as AppConfig);
const messages = () => notificationsStore.getState().notifications.map((n) => `${n.severity}: ${n.message}`);
const order = () => host.calls.map((c) => c.command).filter((c) => !["get_config", "autostart.isEnabled"].includes(c));
const pick = (current: RegExp, option: string) => {
  fireEvent.click(screen.getByRole("button", { name: current }));
  fireEvent.click(screen.getByRole("option", { name: option }));
};
const connectTo = (id: string) =>
  act(() => connectionStore.setState({ connectionState: "Connected", activeServer: server(id), selectedServer: server(id) }));

describe("SettingsScreen proxy port", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it("saves only edits that give a port from 1024 to 65534 and shows the stored port otherwise", async () => {
    installCore();
    await renderScreen(<SettingsScreen />);
    for (const text of ["80", "70000", "65535", "2", "", "port"]) {
      fireEvent.change(port(), { target: { value: text } });
      await flush();
      expect(port().value, text).toBe("1080");
    }
    expect(saved()).toEqual([]);
    fireEvent.change(port(), { target: { value: "2081" } });
    await flush();
    expect(port().value).toBe("2081");
    fireEvent.change(port(), { target: { value: "65534" } });
    await flush();
    expect(saved().map((c) => c.proxy_port)).toEqual([2081, 65534]);
  });

  it("reconnects the active server only when the saved port differs from the one in use", async () => {
    // stored: the port in the settings when connected; inUse: the running
    // connection's port (null: the core cannot say, so the stored one counts).
    const rows: { stored: number; inUse: number | null; typed: string; reconnect: boolean }[] = [
      { stored: 1080, inUse: 1080, typed: "1080a", reconnect: false },
      { stored: 1080, inUse: 1080, typed: "2080", reconnect: true },
      // Edited while the connection was being made: the same number saved
      // again still differs from the port in use.
      { stored: 2080, inUse: 1080, typed: "2080x", reconnect: true },
      { stored: 1080, inUse: 2080, typed: "2080", reconnect: false },
      { stored: 1080, inUse: null, typed: "1080a", reconnect: false },
      { stored: 1080, inUse: null, typed: "2080", reconnect: true },
    ];
    for (const row of rows) {
      resetStores();
      host?.uninstall();
      installCore({ proxy_port: row.stored });
      host.on("get_active_ports", () => {
        if (row.inUse === null) throw "command get_active_ports is not available yet";
        return { socks: row.inUse, http: row.inUse + 1, clash_api: 9090 };
      });
      const view = await renderScreen(<SettingsScreen />);
      connectTo("oslo");
      fireEvent.change(port(), { target: { value: row.typed } });
      await flush();
      const expected = row.reconnect ? ["update_config", "get_active_ports", "disconnect", "connect"] : ["update_config", "get_active_ports"];
      expect(order(), JSON.stringify(row)).toEqual(expected);
      if (row.reconnect) expect(host.commands("connect")).toEqual([{ serverId: "oslo" }]);
      view.unmount();
    }
  });

  it("only saves the port when not connected, and nothing follows a refused save", async () => {
    installCore();
    await renderScreen(<SettingsScreen />);
    fireEvent.change(port(), { target: { value: "2080" } });
    await flush();
    expect(order()).toEqual(["update_config"]);
    connectTo("oslo");
    host.on("update_config", () => {
      throw "config lock poisoned: x";
    });
    fireEvent.change(port(), { target: { value: "3080" } });
    await flush();
    expect(order()).toEqual(["update_config", "update_config"]);
    expect(port().value).toBe("2080");
    expect(messages()).toEqual(["error: config lock poisoned: x"]);
  });
});

describe("SettingsScreen other settings", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it("on a mode other than rules announces it, clears the preset rules and reloads while connected", async () => {
    installCore({ routing_mode: "rules" });
    await renderScreen(<SettingsScreen />);
    connectTo("oslo");
    pick(/^Routing Mode Rules \(route by conditions\)$/, "Direct (no proxy)");
    await flush();
    expect(order()).toEqual(["update_config", "deactivate_all_presets_and_rules", "reload_config"]);
    pick(/^Routing Mode Direct/, "Rules (route by conditions)");
    await flush();
    expect(order().slice(3)).toEqual(["update_config", "reload_config"]);
    expect(messages()).toEqual([
      "info: Routing mode set to Direct (no proxy)",
      "info: Configuration reloaded successfully.",
      "info: Routing mode set to Rules (route by conditions)",
    ]);
  });

  it("saves switches, DNS texts as typed and pickers, with the refresh interval as a number", async () => {
    installCore({ subscription_refresh_hours: 3 });
    await renderScreen(<SettingsScreen />);
    fireEvent.click(screen.getByRole("switch", { name: "TUN Mode (capture all traffic)" }));
    await flush();
    fireEvent.change(screen.getByLabelText("DNS (via proxy)"), { target: { value: "" } });
    await flush();
    expect(screen.getByRole("button", { name: "Subscription auto-refresh 3" })).toBeInTheDocument();
    pick(/^Subscription auto-refresh 3$/, "4 hours");
    await flush();
    pick(/^Theme System$/, "Light");
    await flush();
    expect(saved().map(({ tun_mode, dns_remote, subscription_refresh_hours, theme }) => [tun_mode, dns_remote, subscription_refresh_hours, theme])).toEqual([
      [false, "1.1.1.1", 3, "system"],
      [false, "", 3, "system"],
      [false, "", 4, "system"],
      [false, "", 4, "light"],
    ]);
    expect(screen.getByRole("button", { name: "Subscription auto-refresh 4 hours" })).toBeInTheDocument();
  });

  it("switches the page's language at once while the language names stay as they are", async () => {
    installCore();
    await renderScreen(<SettingsScreen />);
    pick(/^Language English$/, "Русский");
    await flush();
    expect(activeLanguage()).toBe("ru");
    expect(screen.getByRole("heading", { level: 1 })).not.toHaveTextContent("Settings");
    fireEvent.click(screen.getByRole("button", { name: /Русский$/ }));
    expect(screen.getByRole("option", { name: "English" })).toBeInTheDocument();
    expect(screen.getByRole("option", { name: "Deutsch" })).toBeInTheDocument();
  });
});

describe("SettingsScreen launch at login", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  const toggle = () => screen.getByRole("switch", { name: "Launch at startup" });

  it("shows the entry's real state when the screen opens", async () => {
    installCore({ autostart: false });
    host.on("autostart.isEnabled", true);
    await renderScreen(<SettingsScreen />);
    expect(toggle()).toHaveAttribute("aria-checked", "true");
  });

  it("stores the flag only after the system changed the entry", async () => {
    installCore();
    await renderScreen(<SettingsScreen />);
    fireEvent.click(toggle());
    await flush();
    expect(order()).toEqual(["autostart.enable", "update_config"]);
    expect(settings.stored().autostart).toBe(true);
    expect(toggle()).toHaveAttribute("aria-checked", "true");

    host.on("autostart.disable", () => {
      throw "access denied";
    });
    fireEvent.click(toggle());
    await flush();
    expect(order()).toEqual(["autostart.enable", "update_config", "autostart.disable"]);
    expect(settings.stored().autostart).toBe(true);
    expect(toggle()).toHaveAttribute("aria-checked", "true");
    expect(messages()).toEqual(["error: access denied"]);
  });
});
