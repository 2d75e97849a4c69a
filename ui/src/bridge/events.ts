// The core's events that the page listens to, with their payloads.

import type { ConnectionWord, SubscriptionLinesUnread, SubscriptionTruncated, TrafficStats, TunnelLeak } from "./types";

export interface Events {
  "connection-state-changed": ConnectionWord | "Error";
  "traffic-stats": TrafficStats;
  "upstream-status-changed": "down" | "ok";
  "tray-action": string;
  "subscription-truncated": SubscriptionTruncated;
  "subscription-lines-unread": SubscriptionLinesUnread;
  "system-proxy-error": null;
  "tunnel-leak-detected": TunnelLeak;
}

export type EventName = keyof Events;
