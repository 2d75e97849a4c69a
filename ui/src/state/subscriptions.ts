// The subscriptions as the core lists them.

import { create } from "zustand";

import { errorText, invokeCommand } from "../bridge/invoke";
import type { Subscription } from "../bridge/types";

interface SubscriptionsState {
  subscriptions: Subscription[];
  loading: boolean;
  error: string | null;
  /** Re-lists; resolves false when the listing failed (the old list stays). */
  fetchSubscriptions(): Promise<boolean>;
  /** Deletes one subscription (the core deletes its servers too; re-list those). */
  deleteSubscription(id: string): Promise<void>;
}

export const subscriptionsStore = create<SubscriptionsState>()((set, get) => ({
  subscriptions: [],
  loading: false,
  error: null,
  async fetchSubscriptions() {
    set({ loading: true, error: null });
    try {
      set({ subscriptions: await invokeCommand("list_subscriptions", {}, []) });
      return true;
    } catch (error) {
      set({ error: errorText(error) });
      return false;
    } finally {
      set({ loading: false });
    }
  },
  async deleteSubscription(id) {
    set({ loading: true, error: null });
    try {
      await invokeCommand("delete_subscription", { id });
    } catch (error) {
      set({ error: errorText(error), loading: false });
      return;
    }
    set({ loading: false });
    await get().fetchSubscriptions();
  },
}));
