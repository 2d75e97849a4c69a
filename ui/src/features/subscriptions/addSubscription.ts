// Adding a subscription so that a failed add leaves nothing behind. The core
// stores the new subscription before it downloads the feed, and a failed
// download or an unreadable feed would leave an empty subscription stored.

import { invokeCommand } from "../../bridge/invoke";
import type { Subscription } from "../../bridge/types";
import { translate } from "../../i18n";

async function storedSubscriptions(): Promise<Subscription[] | null> {
  try {
    return await invokeCommand("list_subscriptions");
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
 * Stores and fetches a new subscription. An address already stored is refused
 * before the core is asked (the core refuses it too). On failure it rejects
 * with the core's text after removing what the attempt stored.
 */
export async function addSubscription(url: string, name: string): Promise<Subscription> {
  const stored = await storedSubscriptions();
  if (stored?.some((s) => s.url.trim() === url.trim())) throw translate("addSubscription.duplicate");
  const before = stored ? new Set(stored.map((s) => s.id)) : null;
  try {
    return await invokeCommand("add_subscription_with_fetch", { url, name });
  } catch (error) {
    if (before) await removeLeftovers(before, url, name);
    throw error;
  }
}
