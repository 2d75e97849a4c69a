// The settings file as the core keeps it, for tests: `get_config` answers
// what `update_config` stored last.

import type { AppConfig } from "../bridge/types";
import { defaultConfig } from "../state/config";

export interface StoredSettings {
  /** The record the core holds now. */
  stored(): AppConfig;
  /** Answers of `get_config` and `update_config` for a fake host. */
  answers: { get_config: () => AppConfig; update_config: (args: Record<string, unknown>) => null };
}

/** The page's defaults with the core's direct DNS server and `change` over them. */
export function storedSettings(change: Partial<AppConfig> = {}): StoredSettings {
  let record: AppConfig = { ...defaultConfig, dns_direct: "77.88.8.8", ...change };
  return {
    stored: () => record,
    answers: {
      get_config: () => record,
      update_config: ({ config }) => {
        record = config as AppConfig;
        return null;
      },
    },
  };
}
