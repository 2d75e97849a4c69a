import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { AppConfig } from "../../bridge/types";
import { activeLanguage } from "../../i18n";
import { connectionStore } from "../../state/connection";
import { notificationsStore } from "../../state/notifications";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { deferred, server } from "../../testing/fixtures";
import { flush, renderScreen } from "../../testing/render";
import { storedSettings, type StoredSettings } from "../../testing/settings";
import { resetStores } from "../../testing/stores";
import { COMMIT_PAUSE_MS } from "./SettingField";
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

  it("saves only a committed port from 1024 to 65534 and shows why another text is not saved", async () => {
    installCore();
    await renderScreen(<SettingsScreen />);
    for (const text of ["80", "70000", "65535", "1023", "2", "", "port", "1080a", "-1080"]) {
      fireEvent.change(port(), { target: { value: text } });
      fireEvent.blur(port());
      await flush();
      expect(port().value, text).toBe(text);
      expect(port(), text).toHaveAccessibleDescription("Port must be a whole number from 1024 to 65534");
    }
    expect(saved()).toEqual([]);
    fireEvent.change(port(), { target: { value: "2081" } });
    fireEvent.keyDown(port(), { key: "Enter" });
    await flush();
    expect(port().value).toBe("2081");
    expect(port()).not.toHaveAccessibleDescription();
    fireEvent.change(port(), { target: { value: " 65534 " } });
    fireEvent.blur(port());
    await flush();
    expect(saved().map((c) => c.proxy_port)).toEqual([2081, 65534]);
    expect(port().value).toBe("65534");
  });

  it("reconnects the active server only when the saved port differs from the one in use", async () => {
    // stored: the port in the settings when connected; inUse: the running
    // connection's port (null: the core cannot say, so the stored one counts).
    const rows: { stored: number; inUse: number | null; typed: string; reconnect: boolean }[] = [
      { stored: 1080, inUse: 1080, typed: "01080", reconnect: false },
      { stored: 1080, inUse: 1080, typed: "2080", reconnect: true },
      // Edited while the connection was being made: the same number saved
      // again still differs from the port in use.
      { stored: 2080, inUse: 1080, typed: "02080", reconnect: true },
      { stored: 1080, inUse: 2080, typed: "2080", reconnect: false },
      { stored: 1080, inUse: null, typed: "01080", reconnect: false },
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
      fireEvent.blur(port());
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
    fireEvent.blur(port());
    await flush();
    expect(order()).toEqual(["update_config"]);
    connectTo("oslo");
    host.on("update_config", () => {
      throw "config lock poisoned: x";
    });
    fireEvent.change(port(), { target: { value: "3080" } });
    fireEvent.blur(port());
    await flush();
    expect(order()).toEqual(["update_config", "update_config"]);
    // The refused text stays for another try; the stored port is unchanged.
    expect(port().value).toBe("3080");
    expect(settings.stored().proxy_port).toBe(2080);
    expect(messages()).toEqual(["error: config lock poisoned: x"]);
  });
});

// Typing as a person does: the old text selected and typed over, one key
// every `gap` ms, each key an input event and a little time.
async function typeOver(field: HTMLInputElement, text: string, gap = 80) {
  for (let i = 1; i <= text.length; i++) {
    fireEvent.change(field, { target: { value: text.slice(0, i) } });
    await act(() => vi.advanceTimersByTimeAsync(gap));
  }
}

async function backspaceAll(field: HTMLInputElement, gap = 80) {
  for (let left = field.value.length - 1; left >= 0; left--) {
    fireEvent.change(field, { target: { value: field.value.slice(0, left) } });
    await act(() => vi.advanceTimersByTimeAsync(gap));
  }
}

describe("SettingsScreen text fields while typed in", () => {
  beforeEach(() => {
    resetStores();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    host?.uninstall();
  });

  const dns = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

  it("keep what is typed over the stored values and save each once, after a pause", async () => {
    installCore({ dns_direct: "77.88.8.8" });
    await renderScreen(<SettingsScreen />);
    await typeOver(dns("DNS (direct)"), "8.8.4.4");
    expect(dns("DNS (direct)").value).toBe("8.8.4.4");
    expect(saved()).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(COMMIT_PAUSE_MS));
    expect(saved().map((c) => c.dns_direct)).toEqual(["8.8.4.4"]);
    expect(dns("DNS (direct)").value).toBe("8.8.4.4");

    await typeOver(port(), "7890");
    fireEvent.blur(port());
    await flush();
    expect(saved().map((c) => c.proxy_port)).toEqual([1080, 7890]);
    expect(settings.stored()).toMatchObject({ proxy_port: 7890, dns_direct: "8.8.4.4" });
    // The pause after a blur saves nothing more.
    await act(() => vi.advanceTimersByTimeAsync(COMMIT_PAUSE_MS));
    expect(saved()).toHaveLength(2);
  });

  it("keep typing that goes on while a save is under way", async () => {
    installCore();
    const reply = deferred<null>();
    host.on("update_config", ({ config }) => reply.promise.then(() => settings.answers.update_config({ config })));
    await renderScreen(<SettingsScreen />);
    await typeOver(dns("DNS (via proxy)"), "9.9.9.9");
    await act(() => vi.advanceTimersByTimeAsync(COMMIT_PAUSE_MS));
    expect(saved().map((c) => c.dns_remote)).toEqual(["9.9.9.9"]);
    fireEvent.change(dns("DNS (via proxy)"), { target: { value: "9.9.9.1" } });
    reply.resolve(null);
    await flush();
    expect(dns("DNS (via proxy)").value).toBe("9.9.9.1");
    fireEvent.keyDown(dns("DNS (via proxy)"), { key: "Enter" });
    await flush();
    expect(saved().map((c) => c.dns_remote)).toEqual(["9.9.9.9", "9.9.9.1"]);
  });

  it("reconnect once, to the port finally typed, when the port is retyped while connected", async () => {
    // Backspacing 20800 passes through 2080, a usable port of its own.
    installCore({ proxy_port: 20800 });
    host.on("get_active_ports", { socks: 20800, http: 20801, clash_api: 9090 });
    await renderScreen(<SettingsScreen />);
    connectTo("oslo");
    await backspaceAll(port());
    await typeOver(port(), "3635");
    await act(() => vi.advanceTimersByTimeAsync(COMMIT_PAUSE_MS));
    expect(saved().map((c) => c.proxy_port)).toEqual([3635]);
    expect(order()).toEqual(["update_config", "get_active_ports", "disconnect", "connect"]);
  });

  it("show why a DNS value is not saved, and save addresses and DoH or DoT URLs", async () => {
    installCore();
    await renderScreen(<SettingsScreen />);
    const field = dns("DNS (via proxy)");
    const rows: [string, boolean][] = [
      ["dns.google", false],
      ["1.1.1.1:53", false],
      ["300.1.1.1", false],
      ["http://dns.example/dns-query", false],
      ["tls://dns.example/path", false],
      ["https://user:pw@dns.example/q", false],
      ["fe80::1%", false],
      ["[1.1.1.1", false],
      ["2606:4700:4700::1111", true],
      ["[1.1.1.1]", true],
      ["[fe80::1%eth0]", true],
      ["fe80::1%eth0", true],
      ["https://dns.example/dns-query", true],
      ["tls://1.1.1.1:853", true],
      [" 8.8.8.8 ", true],
    ];
    for (const [text, usable] of rows) {
      fireEvent.change(field, { target: { value: text } });
      fireEvent.blur(field);
      await flush();
      if (usable) expect(field, text).not.toHaveAccessibleDescription();
      else expect(field, text).toHaveAccessibleDescription("Enter an IP address, or a DoH (https://) or DoT (tls://) URL");
    }
    expect(saved().map((c) => c.dns_remote)).toEqual([
      "2606:4700:4700::1111",
      "[1.1.1.1]",
      "[fe80::1%eth0]",
      "fe80::1%eth0",
      "https://dns.example/dns-query",
      "tls://1.1.1.1:853",
      "8.8.8.8",
    ]);
  });

  it("flip a switch pressed twice before the first reply back, saving both positions in order", async () => {
    installCore();
    const replies = [deferred<null>(), deferred<null>()];
    let call = 0;
    host.on("update_config", ({ config }) => replies[call++].promise.then(() => settings.answers.update_config({ config })));
    await renderScreen(<SettingsScreen />);
    const tun = () => screen.getByRole("switch", { name: "TUN Mode (capture all traffic)" });
    fireEvent.click(tun());
    expect(tun()).toHaveAttribute("aria-checked", "false");
    fireEvent.click(tun());
    expect(tun()).toHaveAttribute("aria-checked", "true");
    replies[0].resolve(null);
    await flush();
    expect(tun()).toHaveAttribute("aria-checked", "true");
    replies[1].resolve(null);
    await flush();
    expect(saved().map((c) => c.tun_mode)).toEqual([false, true]);
    expect(settings.stored().tun_mode).toBe(true);
    expect(tun()).toHaveAttribute("aria-checked", "true");
  });

  it("send overlapping switch saves one after another, so neither change is lost", async () => {
    installCore();
    const reply = deferred<null>();
    let first = true;
    host.on("update_config", ({ config }) => {
      if (!first) return settings.answers.update_config({ config });
      first = false;
      return reply.promise.then(() => settings.answers.update_config({ config }));
    });
    await renderScreen(<SettingsScreen />);
    fireEvent.click(screen.getByRole("switch", { name: "TUN Mode (capture all traffic)" }));
    fireEvent.click(screen.getByRole("switch", { name: "Block DNS queries to unknown servers" }));
    await flush();
    expect(saved()).toHaveLength(1);
    reply.resolve(null);
    await flush();
    expect(settings.stored()).toMatchObject({ tun_mode: false, dns_hijack: true });
    expect(screen.getByRole("switch", { name: "TUN Mode (capture all traffic)" })).toHaveAttribute("aria-checked", "false");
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
    fireEvent.blur(screen.getByLabelText("DNS (via proxy)"));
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
