import { beforeEach, describe, expect, it, vi } from "vitest";

import type { AppConfig, RoutingRule } from "../bridge/types";
import { i18n } from "../i18n";
import { server } from "../testing/fixtures";
import { installFakeHost, settle, type FakeHost } from "../testing/fakeHost";
import { resetStores } from "../testing/stores";
import { configStore, defaultConfig } from "./config";
import { connectionStore } from "./connection";
import { notificationsStore } from "./notifications";
import { serversStore } from "./servers";
import { buildTrayMenuData, trayStore } from "./tray";

const rule = (id: string, change: Partial<RoutingRule> = {}): RoutingRule => ({
  id,
  name: `rule ${id}`,
  enabled: true,
  action: "direct",
  conditions: [{ type: "domain_suffix", value: "example.com" }],
  ...change,
});

const presets = [
  { id: "china-direct", name: "China direct" },
  { id: "block-ads", name: "Block ads" },
];

describe("tray record", () => {
  beforeEach(() => resetStores());

  it("describes the stores: chosen server, favourites, modes, presets, rules and labels", async () => {
    const host = installFakeHost({
      get_preset_rulesets: presets,
      list_routing_rules: [rule("r1", { preset_id: "block-ads" }), rule("r2", { enabled: false, name: "mine" })],
    });
    serversStore.setState({
      servers: [server("a", { favorite: true, name: "Alpha" }), server("b", { name: "Beta" }), server("c", { favorite: true, status: "unavailable" })],
    });
    configStore.setState({ config: { ...defaultConfig, last_server_id: "b", tun_mode: false, routing_mode: "rules" } });
    const data = await buildTrayMenuData();
    expect(data).toEqual({
      connected: false,
      serverName: "Beta",
      selectedServerId: "b",
      favorites: [
        { id: "a", name: "Alpha", status: "available" },
        { id: "c", name: "Server c", status: "unavailable" },
      ],
      tunMode: false,
      routingMode: "rules",
      presets: [
        { id: "china-direct", name: "China direct", active: false },
        { id: "block-ads", name: "Block ads", active: true },
      ],
      rules: [
        { id: "r1", name: "rule r1", enabled: true },
        { id: "r2", name: "mine", enabled: false },
      ],
      i18n: expect.objectContaining({ showWindow: "Show Window", rulesLabel: "Rules", noServer: "None" }),
    });
    expect(Object.keys(data.i18n)).toHaveLength(16);
    host.uninstall();
  });

  it("chooses the active server before the selected one before the stored one", async () => {
    const rows = [
      { name: "active", active: "a", selected: "b", stored: "c", id: "a" },
      { name: "selected", active: null, selected: "b", stored: "c", id: "b" },
      { name: "stored", active: null, selected: null, stored: "c", id: "c" },
      { name: "none", active: null, selected: null, stored: null, id: null },
      { name: "unknown stored id", active: null, selected: null, stored: "zz", id: "zz" },
    ];
    installFakeHost({ get_preset_rulesets: [], list_routing_rules: [] });
    for (const row of rows) {
      serversStore.setState({ servers: [server("a"), server("b"), server("c")] });
      connectionStore.setState({
        activeServer: row.active ? server(row.active) : null,
        selectedServer: row.selected ? server(row.selected) : null,
      });
      configStore.setState({ config: { ...defaultConfig, last_server_id: row.stored } });
      const data = await buildTrayMenuData();
      expect(data.selectedServerId, row.name).toBe(row.id);
      expect(data.serverName, row.name).toBe(row.id && row.id !== "zz" ? `Server ${row.id}` : null);
    }
  });

  it("sends empty preset and rule lists when the routing commands fail", async () => {
    const host = installFakeHost({
      get_preset_rulesets: presets,
      list_routing_rules: () => {
        throw "routing.json unreadable";
      },
      refresh_tray_menu: null,
    });
    await trayStore.getState().refreshTray();
    expect(host.commands("refresh_tray_menu")[0]).toMatchObject({ data: { presets: [], rules: [] } });
    host.uninstall();
  });

  it("labels the menu in the language active at the moment of the refresh", async () => {
    const host = installFakeHost({ get_preset_rulesets: [], list_routing_rules: [], refresh_tray_menu: null });
    await i18n.changeLanguage("ru");
    await trayStore.getState().refreshTray();
    const { data } = host.commands("refresh_tray_menu")[0] as { data: { i18n: Record<string, string> } };
    expect(data.i18n.quit).toBe("Выход");
    host.uninstall();
  });

  it("warns on the console when the core refuses the record", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = installFakeHost({
      get_preset_rulesets: [],
      list_routing_rules: [],
      refresh_tray_menu: () => {
        throw "missing field noServer";
      },
    });
    await expect(trayStore.getState().refreshTray()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("Failed to refresh tray menu:", "missing field noServer");
    host.uninstall();
  });
});

describe("tray actions", () => {
  let host: FakeHost;
  let stored: AppConfig;

  async function start(config: Partial<AppConfig>, connection: "Connected" | "Disconnected" | "Connecting" = "Disconnected") {
    resetStores();
    stored = { ...defaultConfig, ...config };
    host = installFakeHost({
      get_config: () => stored,
      update_config: ({ config }) => {
        stored = config as AppConfig;
        return null;
      },
      list_servers: [server("a"), server("b")],
      get_preset_rulesets: presets,
      list_routing_rules: [rule("r1"), rule("p1", { preset_id: "block-ads" })],
      refresh_tray_menu: null,
      connect: null,
      disconnect: null,
      switch_server: null,
      reload_config: null,
      auto_select_server: server("b"),
      deactivate_all_presets_and_rules: null,
      activate_preset: null,
      deactivate_preset: null,
      update_routing_rule: null,
    });
    await configStore.getState().loadConfig();
    await serversStore.getState().fetchServers();
    connectionStore.setState({ connectionState: connection });
    host.calls.length = 0;
  }
  const act = async (id: string) => {
    await trayStore.getState().handleTrayAction(id);
    await settle();
  };
  const sent = () => host.calls.map((c) => c.command).filter((c) => !["get_preset_rulesets", "list_servers"].includes(c));

  beforeEach(() => resetStores());

  it("carries out each item id as the table says", async () => {
    const rows: {
      name: string;
      config?: Partial<AppConfig>;
      state?: "Connected" | "Disconnected" | "Connecting";
      id: string;
      commands: string[];
    }[] = [
      { name: "disconnect when connected", state: "Connected", id: "connect_disconnect", commands: ["disconnect"] },
      { name: "connect to the stored server", config: { last_server_id: "a" }, id: "connect_disconnect", commands: ["connect", "get_config"] },
      { name: "connect again while connecting", config: { last_server_id: "a" }, state: "Connecting", id: "connect_disconnect", commands: ["connect", "get_config"] },
      { name: "let the core choose", id: "connect_disconnect", commands: ["auto_select_server", "connect", "get_config"] },
      { name: "switch while connected", state: "Connected", id: "srv_b", commands: ["switch_server", "get_config", "list_routing_rules", "list_routing_rules", "refresh_tray_menu"] },
      { name: "store the server while disconnected", id: "srv_zz", commands: ["update_config", "list_routing_rules", "list_routing_rules", "refresh_tray_menu"] },
      { name: "proxy mode", id: "mode_proxy", commands: ["update_config"] },
      { name: "proxy mode while connected", state: "Connected", id: "mode_proxy", commands: ["update_config", "reload_config"] },
      { name: "TUN mode already on", id: "mode_tun", commands: [] },
      { name: "direct from rules", config: { routing_mode: "rules" }, id: "routing_direct", commands: ["update_config", "deactivate_all_presets_and_rules", "list_routing_rules", "list_routing_rules", "refresh_tray_menu"] },
      { name: "rules mode from global", id: "routing_rules", commands: ["update_config", "list_routing_rules", "list_routing_rules", "refresh_tray_menu"] },
      { name: "rules mode when in rules", config: { routing_mode: "rules" }, id: "routing_rules", commands: [] },
      { name: "preset outside rules mode", id: "preset_block-ads", commands: [] },
      { name: "rule outside rules mode", id: "rule_r1", commands: [] },
      { name: "active preset off", config: { routing_mode: "rules" }, id: "preset_block-ads", commands: ["list_routing_rules", "deactivate_preset", "list_routing_rules", "list_routing_rules", "refresh_tray_menu"] },
      { name: "inactive preset on, reloaded", config: { routing_mode: "rules" }, state: "Connected", id: "preset_china-direct", commands: ["list_routing_rules", "activate_preset", "list_routing_rules", "list_routing_rules", "refresh_tray_menu", "reload_config"] },
      { name: "rule switched", config: { routing_mode: "rules" }, id: "rule_r1", commands: ["list_routing_rules", "update_routing_rule", "list_routing_rules", "list_routing_rules", "refresh_tray_menu"] },
      { name: "unknown rule", config: { routing_mode: "rules" }, id: "rule_zz", commands: ["list_routing_rules"] },
      { name: "unknown item", id: "show_window_later", commands: [] },
    ];
    for (const row of rows) {
      await start(row.config ?? {}, row.state);
      await act(row.id);
      expect(sent(), row.name).toEqual(row.commands);
      host.uninstall();
    }
  });

  it("sends the arguments the core expects", async () => {
    await start({ routing_mode: "rules" });
    await act("preset_block-ads");
    await act("rule_r1");
    await act("srv_b");
    expect(host.commands("deactivate_preset")).toEqual([{ presetId: "block-ads" }]);
    expect(host.commands("update_routing_rule")).toEqual([{ rule: rule("r1", { enabled: false }) }]);
    expect(stored.last_server_id).toBe("b");
    expect(connectionStore.getState().selectedServer?.id).toBe("b");
    host.uninstall();
  });

  it("does nothing more when the core cannot choose a server", async () => {
    await start({});
    host.on("auto_select_server", () => {
      throw "No servers available";
    });
    await act("connect_disconnect");
    expect(sent()).toEqual(["auto_select_server"]);
    host.uninstall();
  });

  it("runs nothing that depends on a refused save, and shows the refusal", async () => {
    for (const id of ["routing_direct", "mode_proxy"]) {
      await start({ routing_mode: "rules" }, "Connected");
      host.on("update_config", () => {
        throw "writing config.json: disk full";
      });
      await act(id);
      expect(sent(), id).toEqual(["update_config"]);
      expect(notificationsStore.getState().notifications.map((n) => [n.severity, n.message]), id).toEqual([
        ["error", "writing config.json: disk full"],
      ]);
      host.uninstall();
    }
  });

  it("sends one refresh per click although the root refreshes on the changed settings too", async () => {
    const rows: { name: string; config?: Partial<AppConfig>; state?: "Connected"; id: string; refreshes: number }[] = [
      { name: "rules mode", id: "routing_rules", refreshes: 1 },
      { name: "direct from rules", config: { routing_mode: "rules" }, id: "routing_direct", refreshes: 1 },
      { name: "switch while connected", state: "Connected", id: "srv_b", refreshes: 1 },
      { name: "proxy mode", id: "mode_proxy", refreshes: 1 },
      { name: "the ticked mode again", id: "mode_tun", refreshes: 0 },
    ];
    for (const row of rows) {
      await start(row.config ?? {}, row.state);
      // What the root does: a refresh whenever what the menu shows changes.
      const stops = [
        configStore.subscribe((next, previous) => {
          if (next.config.routing_mode !== previous.config.routing_mode || next.config.tun_mode !== previous.config.tun_mode) {
            void trayStore.getState().refreshTray();
          }
        }),
        connectionStore.subscribe((next, previous) => {
          if (next.activeServer !== previous.activeServer || next.connectionState !== previous.connectionState) {
            void trayStore.getState().refreshTray();
          }
        }),
      ];
      await act(row.id);
      stops.forEach((stop) => stop());
      expect(host.commands("refresh_tray_menu"), row.name).toHaveLength(row.refreshes);
      host.uninstall();
    }
  });

  it("changes the mode even when deactivating the rules fails", async () => {
    await start({ routing_mode: "rules" });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    host.on("deactivate_all_presets_and_rules", () => {
      throw "routing.json unreadable";
    });
    await act("routing_global");
    expect(stored.routing_mode).toBe("global");
    expect(sent()).toContain("refresh_tray_menu");
    host.uninstall();
  });
});
