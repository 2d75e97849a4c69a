// The core's events, with their payloads: the host pushes every one to the
// page, which listens to those it shows.

import type {
  ConnectionWord,
  SubscriptionLinesUnread,
  SubscriptionTruncated,
  TrafficStats,
  Tun2proxyDied,
  TunnelLeak,
} from "./types";

export interface Events {
  "connection-state-changed": ConnectionWord | "Error";
  "traffic-stats": TrafficStats;
  "upstream-status-changed": "down" | "ok";
  "tray-action": string;
  "subscription-truncated": SubscriptionTruncated;
  "subscription-lines-unread": SubscriptionLinesUnread;
  "system-proxy-error": null;
  "tunnel-leak-detected": TunnelLeak;
  "tun2proxy-died": Tun2proxyDied;
  "tun2proxy-restarted": number;
  "tun2proxy-restart-failed": string;
}

export type EventName = keyof Events;
