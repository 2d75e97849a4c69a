// The settings record as this page last loaded or saved it.

import { create } from "zustand";

import { invokeCommand } from "../bridge/invoke";
import type { AppConfig } from "../bridge/types";
import { whileLoading, type Loading } from "./loading";

export const defaultConfig: AppConfig = {
  proxy_port: 1080,
  theme: "system",
  language: "en",
  autostart: false,
  minimize_to_tray: true,
  routing_mode: "global",
  last_server_id: null,
  tun_mode: true,
  dns_remote: "1.1.1.1",
  dns_direct: "223.5.5.5",
  dns_hijack: false,
  subscription_refresh_hours: 0,
};

/** The error of a save refused because the settings could not be read. */
export const NOT_LOADED_ERROR = "Settings are not loaded yet; nothing was saved.";

interface ConfigState extends Loading {
  config: AppConfig;
  /** True once a load has succeeded: only then may the record be written back. */
  loaded: boolean;
  loadConfig(): Promise<void>;
  /**
   * Saves the whole record; resolves true when the core stored it. Before a
   * successful load it first reads the stored record and saves that with the
   * caller's changes, or refuses when it still cannot be read.
   */
  updateConfig(config: AppConfig): Promise<boolean>;
}

export const configStore = create<ConfigState>()((set, get) => ({
  config: defaultConfig,
  loading: false,
  error: null,
  loaded: false,
  async loadConfig() {
    await whileLoading(set, async () => set({ config: await invokeCommand("get_config", {}, defaultConfig), loaded: true }));
  },
  async updateConfig(config) {
    // A record built on the page's defaults would overwrite the user's file:
    // keep only what the caller changed, on top of the stored record.
    if (!get().loaded) {
      const base = get().config;
      await get().loadConfig();
      if (!get().loaded) {
        set({ error: `${NOT_LOADED_ERROR} ${get().error ?? ""}`.trim() });
        return false;
      }
      const changes = (Object.keys(config) as (keyof AppConfig)[]).filter((key) => config[key] !== base[key]);
      config = { ...get().config, ...Object.fromEntries(changes.map((key) => [key, config[key]])) };
    }
    return whileLoading(set, async () => {
      await invokeCommand("update_config", { config });
      set({ config });
    });
  },
}));

// The last save asked for; each save waits for it, so that saves reach the
// core one after another.
let saving: Promise<unknown> = Promise.resolve();

/**
 * Saves `change` over the record as stored when the save's turn comes: saves
 * run one after another, each on the record the previous one left, so two
 * changes made before the first reply both arrive.
 */
export function saveConfigChange(change: Partial<AppConfig>): Promise<boolean> {
  const turn = saving.then(() => {
    const { config, updateConfig } = configStore.getState();
    return updateConfig({ ...config, ...change });
  });
  saving = turn.catch(() => undefined);
  return turn;
}
