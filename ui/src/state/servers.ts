// The servers as the core lists them, and the latency tests under way.

import { create } from "zustand";

import { errorText, invokeCommand } from "../bridge/invoke";
import type { Server, ServerTestResult } from "../bridge/types";
import { whileLoading, type Loading } from "./loading";

interface ServersState extends Loading {
  servers: Server[];
  testingIds: Set<string>;
  testingAll: boolean;
  fetchServers(): Promise<void>;
  deleteServer(id: string): Promise<void>;
  pingServer(id: string): Promise<void>;
  testAllServers(): Promise<ServerTestResult[]>;
  /** Lets the core choose a server; records and re-throws a failure. */
  autoSelectServer(): Promise<Server>;
  toggleFavorite(id: string): Promise<void>;
  reorderFavorites(ids: string[]): Promise<void>;
}

export const serversStore = create<ServersState>()((set, get) => {
  const withoutId = (id: string) => {
    const next = new Set(get().testingIds);
    next.delete(id);
    return next;
  };
  // Runs a change and re-lists on success; a failure keeps the old list.
  const changeThenList = async (change: () => Promise<unknown>) => {
    try {
      await change();
    } catch (error) {
      set({ error: errorText(error) });
      return;
    }
    await get().fetchServers();
  };

  return {
    servers: [],
    loading: false,
    error: null,
    testingIds: new Set(),
    testingAll: false,
    async fetchServers() {
      await whileLoading(set, async () => set({ servers: await invokeCommand("list_servers", {}, []) }));
    },
    async deleteServer(id) {
      if (await whileLoading(set, () => invokeCommand("delete_server", { id }))) await get().fetchServers();
    },
    async pingServer(id) {
      set({ testingIds: new Set(get().testingIds).add(id), error: null });
      try {
        await invokeCommand("ping_server", { id });
        await get().fetchServers();
      } catch (error) {
        // A failed test is stored too (the server is then unavailable): the
        // row follows the stored record, and the test's message stays shown.
        await get().fetchServers();
        set({ error: errorText(error) });
      } finally {
        set({ testingIds: withoutId(id) });
      }
    },
    async testAllServers() {
      set({ testingAll: true, error: null });
      try {
        const results = await invokeCommand("test_all_servers", {}, []);
        await get().fetchServers();
        return results;
      } catch (error) {
        await get().fetchServers();
        set({ error: errorText(error) });
        return [];
      } finally {
        set({ testingAll: false });
      }
    },
    async autoSelectServer() {
      try {
        const server = await invokeCommand("auto_select_server");
        await get().fetchServers();
        return server;
      } catch (error) {
        set({ error: errorText(error) });
        throw error;
      }
    },
    toggleFavorite: (id) => changeThenList(() => invokeCommand("toggle_favorite", { id })),
    reorderFavorites: (ids) => changeThenList(() => invokeCommand("reorder_favorites", { ids })),
  };
});
