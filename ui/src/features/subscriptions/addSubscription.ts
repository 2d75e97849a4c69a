// Adding a subscription so that a failed add leaves nothing behind. The core
// stores the new subscription before it downloads the feed, and a failed
// download or an unreadable feed would leave an empty subscription stored.

import { invokeCommand } from "../../bridge/invoke";
import type { Subscription } from "../../bridge/types";

async function subscriptionIds(): Promise<Set<string> | null> {
  try {
    return new Set((await invokeCommand("list_subscriptions")).map((s) => s.id));
  } catch {
    return null;
  }
}

// Deletes the subscriptions that appeared since `before` with this address
// and name: what the failed add stored. The core deletes their servers too.
async function removeLeftovers(before: Set<string>, url: string, name: string): Promise<void> {
  try {
    const after = await invokeCommand("list_subscriptions");
    for (const left of after.filter((s) => !before.has(s.id) && s.url === url && s.name === name)) {
      await invokeCommand("delete_subscription", { id: left.id }).catch(() => undefined);
    }
  } catch {
    // The leftover shows at the next listing, where the user can delete it.
  }
}

/**
 * Stores and fetches a new subscription. On failure it rejects with the
 * core's text after removing what the attempt stored.
 */
export async function addSubscription(url: string, name: string): Promise<Subscription> {
  const before = await subscriptionIds();
  try {
    return await invokeCommand("add_subscription_with_fetch", { url, name });
  } catch (error) {
    if (before) await removeLeftovers(before, url, name);
    throw error;
  }
}
