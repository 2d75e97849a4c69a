// The core's named commands that the page sends: name -> argument object and
// reply. Argument keys are camelCase exactly as the command table reads them.

import type {
  ActivePorts,
  AppConfig,
  BuildInfo,
  ConnectionStateReply,
  LogEntry,
  MemoryStats,
  PresetRuleset,
  RoutingRule,
  Server,
  ServerTestResult,
  StatsData,
  Subscription,
  TrafficStats,
  TrayMenuData,
  UpdateInfo,
} from "./types";

type None = Record<string, never>;

export interface Commands {
  get_config: { args: None; reply: AppConfig };
  // With `keys`, only the settings named there are written; the others keep
  // what the core's file holds.
  update_config: { args: { config: AppConfig; keys?: (keyof AppConfig)[] }; reply: null };
  list_subscriptions: { args: None; reply: Subscription[] };
  delete_subscription: { args: { id: string }; reply: null };
  list_servers: { args: None; reply: Server[] };
  delete_server: { args: { id: string }; reply: null };
  fetch_subscription: { args: { id: string }; reply: Server[] };
  add_subscription_with_fetch: { args: { url: string; name: string }; reply: Subscription };
  ping_server: { args: { id: string }; reply: number };
  test_all_servers: { args: None; reply: ServerTestResult[] };
  auto_select_server: { args: None; reply: Server };
  add_server_manual: { args: { vlessLink: string }; reply: Server };
  toggle_favorite: { args: { id: string }; reply: null };
  reorder_favorites: { args: { ids: string[] }; reply: null };
  check_port_available: { args: { port: number }; reply: boolean };
  get_active_ports: { args: None; reply: ActivePorts };
  connect: { args: { serverId: string }; reply: null };
  disconnect: { args: None; reply: null };
  get_connection_state: { args: None; reply: ConnectionStateReply };
  get_traffic_stats: { args: None; reply: TrafficStats };
  get_build_info: { args: None; reply: BuildInfo };
  reload_config: { args: None; reply: null };
  switch_server: { args: { serverId: string }; reply: null };
  get_logs: { args: None; reply: LogEntry[] };
  clear_logs: { args: None; reply: null };
  get_cumulative_stats: { args: None; reply: StatsData };
  reset_stats: { args: None; reply: null };
  list_routing_rules: { args: None; reply: RoutingRule[] };
  add_routing_rule: { args: { rule: RoutingRule }; reply: null };
  update_routing_rule: { args: { rule: RoutingRule }; reply: null };
  delete_routing_rule: { args: { id: string }; reply: null };
  get_preset_rulesets: { args: None; reply: PresetRuleset[] };
  activate_preset: { args: { presetId: string }; reply: null };
  deactivate_preset: { args: { presetId: string }; reply: null };
  deactivate_all_presets_and_rules: { args: None; reply: null };
  run_diagnostics: { args: None; reply: string };
  get_memory_stats: { args: None; reply: MemoryStats };
  refresh_tray_menu: { args: { data: TrayMenuData }; reply: null };
  check_for_updates: { args: None; reply: UpdateInfo | null };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandReply<C extends CommandName> = Commands[C]["reply"];
