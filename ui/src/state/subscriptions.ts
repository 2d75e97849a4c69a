// The subscriptions as the core lists them.

import { create } from "zustand";

import { invokeCommand } from "../bridge/invoke";
import type { Subscription } from "../bridge/types";
import { whileLoading, type Loading } from "./loading";

interface SubscriptionsState extends Loading {
  subscriptions: Subscription[];
  /** Re-lists; resolves false when the listing failed (the old list stays). */
  fetchSubscriptions(): Promise<boolean>;
  /** Deletes one subscription (the core deletes its servers too; re-list those). */
  deleteSubscription(id: string): Promise<void>;
}

export const subscriptionsStore = create<SubscriptionsState>()((set, get) => ({
  subscriptions: [],
  loading: false,
  error: null,
  fetchSubscriptions: () =>
    whileLoading(set, async () => set({ subscriptions: await invokeCommand("list_subscriptions", {}, []) })),
  async deleteSubscription(id) {
    if (await whileLoading(set, () => invokeCommand("delete_subscription", { id }))) await get().fetchSubscriptions();
  },
}));
