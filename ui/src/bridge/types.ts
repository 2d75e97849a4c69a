// TypeScript mirrors of the core's records as they cross the bridge (JSON keys
// exactly as the core writes them).

export type Theme = "system" | "light" | "dark";
export type RoutingMode = "global" | "rules" | "direct";

export interface AppConfig {
  proxy_port: number;
  theme: Theme;
  language: string;
  autostart: boolean;
  minimize_to_tray: boolean;
  routing_mode: RoutingMode;
  last_server_id: string | null;
  tun_mode: boolean;
  dns_remote: string;
  dns_direct: string;
  dns_hijack: boolean;
  subscription_refresh_hours: number;
  // The outside endpoints; the page has no screen for them and writes back
  // what it loaded.
  probe_dns_primary?: string;
  probe_dns_secondary?: string;
  connectivity_url?: string;
  ip_echo_host?: string;
  leak_check_urls?: string[];
  update_manifest_url?: string;
}

export interface Server {
  id: string;
  name: string;
  address: string;
  port: number;
  protocol: string;
  subscription_id: string | null;
  uuid?: string | null;
  tls?: boolean | null;
  transport_type?: string | null;
  sni?: string | null;
  fingerprint?: string | null;
  flow?: string | null;
  ws_path?: string | null;
  ws_host?: string | null;
  grpc_service_name?: string | null;
  reality_public_key?: string | null;
  reality_short_id?: string | null;
  ping: number | null;
  url_test_latency?: number | null;
  status: string;
  added_at: string;
  favorite: boolean;
  password?: string | null;
  method?: string | null;
  alter_id?: number | null;
  vmess_security?: string | null;
  obfs_type?: string | null;
  obfs_password?: string | null;
  congestion_control?: string | null;
  /** TUIC: the TLS application protocols, comma-separated ("h3"). */
  alpn?: string | null;
}

export interface Subscription {
  id: string;
  name: string;
  url: string;
  format: string;
  last_updated: string;
  auto_update_interval: number;
  group_tag: string;
}

export interface RuleCondition {
  type: string;
  value: string;
}

export interface RoutingRule {
  id: string;
  name: string;
  enabled: boolean;
  action: string;
  conditions: RuleCondition[];
  preset_id?: string | null;
}

export interface PresetRuleset {
  id: string;
  name: string;
  description?: string;
  rules?: RoutingRule[];
}

/** The connection state as `get_connection_state` answers it. */
export type ConnectionStateReply =
  | "Disconnected"
  | "Connecting"
  | "Connected"
  | "Disconnecting"
  | { Error: string };

export type ConnectionWord = "Disconnected" | "Connecting" | "Connected" | "Disconnecting";

export interface TrafficStats {
  upload: number;
  download: number;
}

export interface ServerTestResult {
  id: string;
  latency: number | null;
  error: string | null;
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  download_url: string;
}

export interface MemoryStats {
  rss_kb: number;
  vm_kb: number;
  rss_human: string;
  vm_human: string;
}

export interface BuildInfo {
  version: string;
  branch: string;
  commit: string;
  dirty: string;
  built: string;
  os: string;
  arch: string;
}

export interface SessionStats {
  started_at: string;
  ended_at: string;
  upload: number;
  download: number;
  server_name: string;
}

/** The cumulative traffic statistics; sessions oldest first. */
export interface StatsData {
  total_upload: number;
  total_download: number;
  sessions: SessionStats[];
}

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
}

export interface TrayI18n {
  showWindow: string;
  connect: string;
  disconnect: string;
  server: string;
  servers: string;
  mode: string;
  routingMode: string;
  presets: string;
  rules: string;
  quit: string;
  tun: string;
  proxy: string;
  global: string;
  rulesLabel: string;
  direct: string;
  noServer: string;
}

export interface TrayMenuData {
  connected: boolean;
  serverName: string | null;
  selectedServerId: string | null;
  favorites: { id: string; name: string; status: string }[];
  tunMode: boolean;
  routingMode: string;
  presets: { id: string; name: string; active: boolean }[];
  rules: { id: string; name: string; enabled: boolean }[];
  i18n: TrayI18n;
}

export interface SubscriptionTruncated {
  subscription_id: string;
  kept: number;
  dropped: number;
}

/** Lines of a downloaded link list that held no link the core reads (`subscription-lines-unread`). */
export interface SubscriptionLinesUnread {
  subscription_id: string;
  lines: number;
}

/** What the leak check after a connect saw (`tunnel-leak-detected`). */
export interface TunnelLeak {
  tun_mode: boolean;
  proxied_ip: string;
  direct_ip: string;
}

/** An unexpected end of the tunnel helper (`tun2proxy-died`). */
export interface Tun2proxyDied {
  adapter_conflict: boolean;
  exit_status: string;
}

/** The local ports of the last connection (`get_active_ports`). */
export interface ActivePorts {
  socks: number;
  http: number;
  clash_api: number;
}
