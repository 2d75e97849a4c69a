// Automatic subscription refresh. Each check first re-lists the
// subscriptions, then fetches only those that are due, a few at a time, and
// re-reads the servers once when they have all answered.

import { invokeCommand, isDesktopHost } from "../bridge/invoke";
import type { Subscription } from "../bridge/types";
import { serversStore } from "../state/servers";
import { subscriptionsStore } from "../state/subscriptions";

const HOUR_MS = 3_600_000;
/** How often due subscriptions are looked for, at most: a due one waits no longer. */
export const REFRESH_CHECK_MS = HOUR_MS;
/** Downloads under way at once. */
export const REFRESH_CONCURRENCY = 3;

/**
 * A subscription is due when its last update lies at least `periodMs` back,
 * or when it has never been fetched (an empty or unreadable time).
 */
export function isDue(subscription: Subscription, periodMs: number, now: number): boolean {
  const updated = Date.parse(subscription.last_updated);
  return Number.isNaN(updated) || now - updated >= periodMs;
}

async function eachLimited<T>(items: T[], limit: number, work: (item: T) => Promise<unknown>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

/**
 * Starts the refresh for a setting of `hours` (0 = off; nothing runs outside
 * the host): one check now, then one every hour or every period if shorter.
 * Returns the function that stops it.
 */
export function startSubscriptionRefresh(hours: number): () => void {
  if (!hours || hours <= 0 || !isDesktopHost()) return () => {};
  const periodMs = hours * HOUR_MS;
  let stopped = false;
  let running = false;

  const check = async () => {
    if (running) return;
    running = true;
    try {
      if (!(await subscriptionsStore.getState().fetchSubscriptions()) || stopped) return;
      const due = subscriptionsStore.getState().subscriptions.filter((s) => isDue(s, periodMs, Date.now()));
      if (due.length === 0) return;
      await eachLimited(due, REFRESH_CONCURRENCY, (s) =>
        // A failed download is not reported here; the core raises its own events.
        invokeCommand("fetch_subscription", { id: s.id }).catch(() => undefined),
      );
      await serversStore.getState().fetchServers();
      await subscriptionsStore.getState().fetchSubscriptions();
    } finally {
      running = false;
    }
  };

  void check();
  const timer = setInterval(() => void check(), Math.min(periodMs, REFRESH_CHECK_MS));
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
