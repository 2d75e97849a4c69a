// A small stand-in of the core for the browser tests: the stores in memory,
// the commands the page sends, and the events the core would raise. It runs
// in the test process behind the stand-in bridge (fakeShim's backend).
import type { Page } from "@playwright/test";

import type { RoutingRule, Server, Subscription } from "../../src/bridge/types";
import { defaultConfig, emit, type Backend } from "./fakeShim";

type Json = Record<string, unknown>;

export type FakeServer = Server;
export type FakeSubscription = Subscription;
export type FakeRule = RoutingRule;

export const PRESETS = [
  {
    id: "china-direct",
    name: "China Direct",
    description: "Chinese sites and private addresses go direct",
    rules: [{ id: "cn-domains", name: "China domains", enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".cn" }] }],
  },
  {
    id: "block-ads",
    name: "Block Ads",
    description: "Block ad networks",
    rules: [{ id: "ads-block", name: "Block ad domains", enabled: true, action: "block", conditions: [{ type: "domain_keyword", value: "adservice" }] }],
  },
];

let counter = 0;
const nextId = (prefix: string) => `${prefix}-${(++counter).toString(16).padStart(8, "0")}`;

export function fakeServer(name: string, change: Partial<FakeServer> = {}): FakeServer {
  const id = change.id ?? nextId("srv");
  return {
    id,
    name,
    address: `${name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "")}.example.net`,
    port: 443,
    protocol: "vless",
    subscription_id: null,
    ping: null,
    status: "available",
    added_at: "2026-08-01T10:00:00Z",
    favorite: false,
    ...change,
  };
}

/** A feed served by the fake download: its servers, or a failure text. */
export type Feed = FakeServer[] | string;

export class FakeCore {
  config: Json = { ...defaultConfig };
  servers: FakeServer[] = [];
  subscriptions: FakeSubscription[] = [];
  rules: FakeRule[] = [];
  logs: { timestamp: string; level: string; message: string }[] = [];
  stats = { total_upload: 0, total_download: 0, sessions: [] as Json[] };
  traffic = { upload: 0, download: 0 };
  feeds = new Map<string, Feed>();
  portsInUse = new Set<number>();
  autostart = false;
  autostartFails = false;
  state = "Disconnected";
  activeId: string | null = null;
  /** The SOCKS port of the last connection, as get_active_ports answers it. */
  activePort = 1080;
  /** Every command in the order received. */
  log: { command: string; args: Json }[] = [];

  private connectionEvent(page: Page, word: string) {
    this.state = word;
    return emit(page, "connection-state-changed", word);
  }

  private note(message: string) {
    this.logs.unshift({ timestamp: new Date().toISOString(), level: "info", message });
  }

  private find(id: unknown): FakeServer {
    const server = this.servers.find((s) => s.id === id);
    if (!server) throw `Server ${String(id)} not found`;
    return server;
  }

  private download(subscription: FakeSubscription, page: Page): FakeServer[] {
    const feed = this.feeds.get(subscription.url);
    if (feed === undefined) throw `Subscription download failed: HTTP 404 for ${subscription.url}`;
    if (typeof feed === "string") throw feed;
    if (feed.length > 1000) {
      void emit(page, "subscription-truncated", { subscription_id: subscription.id, kept: 1000, dropped: feed.length - 1000 });
    }
    return feed.slice(0, 1000).map((s) => ({ ...s, id: nextId("srv"), subscription_id: subscription.id }));
  }

  private changeRules(run: () => void): null {
    run();
    return null;
  }

  backend(): Backend {
    const handlers: Backend = {
      get_config: () => this.config,
      update_config: ({ config }) => {
        this.config = config as Json;
        return null;
      },
      list_servers: () => this.servers,
      list_subscriptions: () => this.subscriptions,
      delete_server: ({ id }) => {
        this.find(id);
        this.servers = this.servers.filter((s) => s.id !== id);
        return null;
      },
      toggle_favorite: ({ id }) => {
        const server = this.find(id);
        server.favorite = !server.favorite;
        return null;
      },
      reorder_favorites: ({ ids }) => {
        const listed = (ids as string[]).map((id) => this.find(id)).filter((s) => s.favorite);
        const others = this.servers.filter((s) => !listed.includes(s));
        this.servers = [...listed, ...others.filter((s) => s.favorite), ...others.filter((s) => !s.favorite)];
        return null;
      },
      ping_server: ({ id }) => {
        const server = this.find(id);
        server.ping = 40 + (this.servers.indexOf(server) % 7) * 10;
        server.status = "available";
        return server.ping;
      },
      test_all_servers: () =>
        this.servers.map((server, index) => {
          server.ping = index % 3 === 2 ? null : 25 + ((index * 37) % 200);
          server.status = server.ping === null ? "unavailable" : "available";
          return { id: server.id, latency: server.ping, error: server.ping === null ? "timed out" : null };
        }),
      auto_select_server: () => {
        if (this.servers.length === 0) throw "No servers available";
        const measured = this.servers.filter((s) => s.ping !== null);
        return measured.sort((a, b) => (a.ping ?? 0) - (b.ping ?? 0))[0] ?? this.servers[0];
      },
      add_server_manual: ({ vlessLink }) => {
        const match = /^(\w+):\/\/[^@]+@([^:/]+):(\d+)[^#]*(?:#(.*))?$/.exec(String(vlessLink));
        if (!match) throw "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, hysteria2://, hy2://, tuic://";
        const [, protocol, address, port, name] = match;
        if (this.servers.some((s) => s.address === address && s.port === Number(port))) throw `Server ${address}:${port} (${protocol}) already exists`;
        const server = fakeServer(decodeURIComponent(name ?? address), { address, port: Number(port), protocol });
        this.servers.push(server);
        return server;
      },
      add_subscription_with_fetch: ({ url, name }, page) => {
        const subscription: FakeSubscription = {
          id: nextId("sub"),
          name: String(name),
          url: String(url),
          format: "auto",
          last_updated: "",
          auto_update_interval: 6,
          group_tag: "",
        };
        // As the core does: the record is stored before the download.
        this.subscriptions.push(subscription);
        const servers = this.download(subscription, page);
        this.servers.push(...servers);
        subscription.format = "url-list";
        subscription.last_updated = new Date().toISOString();
        return subscription;
      },
      fetch_subscription: ({ id }, page) => {
        const subscription = this.subscriptions.find((s) => s.id === id);
        if (!subscription) throw `Subscription ${String(id)} not found`;
        const servers = this.download(subscription, page);
        this.servers = [...this.servers.filter((s) => s.subscription_id !== id), ...servers];
        subscription.last_updated = new Date().toISOString();
        return servers;
      },
      delete_subscription: ({ id }) => {
        if (!this.subscriptions.some((s) => s.id === id)) throw `Subscription ${String(id)} not found`;
        this.subscriptions = this.subscriptions.filter((s) => s.id !== id);
        this.servers = this.servers.filter((s) => s.subscription_id !== id);
        return null;
      },
      check_port_available: ({ port }) => !this.portsInUse.has(Number(port)),
      get_connection_state: () => this.state,
      get_active_ports: () => ({ socks: this.activePort, http: this.activePort + 1, clash_api: 9090 }),
      connect: async ({ serverId }, page) => {
        if (this.state !== "Disconnected") throw "Connection attempt already in progress, please wait";
        const server = this.find(serverId);
        await this.connectionEvent(page, "Connecting");
        this.activeId = server.id;
        this.activePort = Number(this.config.proxy_port);
        this.config = { ...this.config, last_server_id: server.id };
        this.note(`Connected to ${server.name}`);
        await this.connectionEvent(page, "Connected");
        return null;
      },
      disconnect: async (_args, page) => {
        await this.connectionEvent(page, "Disconnecting");
        this.stats.total_upload += this.traffic.upload;
        this.stats.total_download += this.traffic.download;
        this.stats.sessions.push({ started_at: "", ended_at: "", upload: this.traffic.upload, download: this.traffic.download, server_name: this.activeId });
        this.traffic = { upload: 0, download: 0 };
        this.activeId = null;
        this.note("Disconnected");
        await this.connectionEvent(page, "Disconnected");
        return null;
      },
      switch_server: ({ serverId }) => {
        if (this.state !== "Connected") throw "Not connected";
        this.activeId = this.find(serverId).id;
        this.config = { ...this.config, last_server_id: serverId };
        return null;
      },
      reload_config: () => {
        if (this.state !== "Connected") throw "Not connected";
        this.note("Configuration reloaded");
        return null;
      },
      get_traffic_stats: () => this.traffic,
      get_logs: () => this.logs,
      clear_logs: () => {
        this.logs = [];
        return null;
      },
      get_cumulative_stats: () => this.stats,
      reset_stats: () => {
        this.stats = { total_upload: 0, total_download: 0, sessions: [] };
        return null;
      },
      run_diagnostics: () => "C:\\Users\\me\\AppData\\Roaming\\tessal\\diagnostics\\20260806_120000.json",
      list_routing_rules: () => this.rules,
      get_preset_rulesets: () => PRESETS,
      add_routing_rule: ({ rule }) => this.changeRules(() => this.rules.push(rule as FakeRule)),
      update_routing_rule: ({ rule }) => {
        const next = rule as FakeRule;
        if (!this.rules.some((r) => r.id === next.id)) throw `Rule '${next.id}' not found`;
        return this.changeRules(() => (this.rules = this.rules.map((r) => (r.id === next.id ? next : r))));
      },
      delete_routing_rule: ({ id }) => this.changeRules(() => (this.rules = this.rules.filter((r) => r.id !== id))),
      activate_preset: ({ presetId }) => {
        const preset = PRESETS.find((p) => p.id === presetId);
        if (!preset) throw `Preset '${String(presetId)}' not found`;
        this.rules = [
          ...this.rules.filter((r) => r.preset_id !== presetId),
          ...preset.rules.map((r) => ({ ...r, id: `${preset.id}-${nextId("r")}`, preset_id: preset.id })),
        ];
        this.config = { ...this.config, routing_mode: "rules" };
        return null;
      },
      deactivate_preset: ({ presetId }) => this.changeRules(() => (this.rules = this.rules.filter((r) => r.preset_id !== presetId))),
      deactivate_all_presets_and_rules: () =>
        this.changeRules(() => (this.rules = this.rules.filter((r) => !r.preset_id).map((r) => ({ ...r, enabled: false })))),
      get_build_info: () => ({ version: "0.2.0", branch: "main", commit: "0000000", dirty: "false", built: "2026-08-06T22:45:29Z", os: "windows", arch: "x86_64" }),
      "app.getVersion": () => "0.2.0",
      "autostart.isEnabled": () => this.autostart,
      "autostart.enable": () => {
        if (this.autostartFails) throw "Failed to write the Run key: access denied";
        this.autostart = true;
        return null;
      },
      "autostart.disable": () => {
        if (this.autostartFails) throw "Failed to write the Run key: access denied";
        this.autostart = false;
        return null;
      },
      refresh_tray_menu: () => null,
      check_for_updates: () => null,
      get_memory_stats: () => ({ rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" }),
    };
    // Every command is logged in arrival order before it runs.
    return Object.fromEntries(
      Object.entries(handlers).map(([command, handler]) => [
        command,
        (args: Json, page: Page) => {
          this.log.push({ command, args });
          return handler(args, page);
        },
      ]),
    );
  }

  /** The names of the commands received, in order, without the periodic and tray ones. */
  commands(): string[] {
    const noise = new Set(["refresh_tray_menu", "get_logs", "get_cumulative_stats", "get_memory_stats", "list_routing_rules", "get_preset_rulesets", "get_config", "get_active_ports"]);
    return this.log.map((c) => c.command).filter((c) => !noise.has(c));
  }
}
