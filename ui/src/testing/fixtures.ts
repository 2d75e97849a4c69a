// Small records for tests.

import type { Server, Subscription } from "../bridge/types";

export function server(id: string, change: Partial<Server> = {}): Server {
  return {
    id,
    name: `Server ${id}`,
    address: `${id}.example.com`,
    port: 443,
    protocol: "vless",
    subscription_id: null,
    ping: null,
    status: "available",
    added_at: "2026-01-01T00:00:00Z",
    favorite: false,
    ...change,
  };
}

export function subscription(id: string, change: Partial<Subscription> = {}): Subscription {
  return {
    id,
    name: `Subscription ${id}`,
    url: `https://feeds.example.com/${id}`,
    format: "auto",
    last_updated: "",
    auto_update_interval: 6,
    group_tag: "",
    ...change,
  };
}

/** A promise with its resolve and reject functions, to hold a command's reply. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
