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
   * Saves the settings in which `config` differs from the record this page
   * holds, and only those: the core keeps what its file holds for every other
   * one (a hand edit made while the page ran). Resolves true when the core
   * stored them. Before a successful load it first reads the stored record,
   * or refuses when it still cannot be read.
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
    const base = get().config;
    const keys = changedKeys(base, config);
    if (!get().loaded) {
      // A record built on the page's defaults would overwrite the user's
      // file: the caller's changes go on top of the stored record.
      await get().loadConfig();
      if (!get().loaded) {
        set({ error: `${NOT_LOADED_ERROR} ${get().error ?? ""}`.trim() });
        return false;
      }
    }
    const next = { ...get().config, ...Object.fromEntries(keys.map((key) => [key, config[key]])) } as AppConfig;
    return whileLoading(set, async () => {
      await invokeCommand("update_config", { config: next, keys });
      set({ config: next });
    });
  },
}));

/** The settings that `after` holds with another value than `before`. */
function changedKeys(before: AppConfig, after: AppConfig): (keyof AppConfig)[] {
  return (Object.keys(after) as (keyof AppConfig)[]).filter(
    (key) => after[key] !== undefined && JSON.stringify(before[key]) !== JSON.stringify(after[key]),
  );
}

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
