// Saving one setting and running what follows from it. The follow-up effects
// run only once the core has stored the change: a refused save is shown and
// changes nothing else.

import { errorText, invokeCommand } from "../../bridge/invoke";
import type { AppConfig, RoutingMode } from "../../bridge/types";
import { activeLanguage, changeLanguage, translate, type TextKey } from "../../i18n";
import { configStore, saveConfigChange } from "../../state/config";
import { connectionStore } from "../../state/connection";
import { notify } from "../../state/notifications";

export const ROUTING_MODES: { value: RoutingMode; key: TextKey }[] = [
  { value: "global", key: "settings.routingGlobal" },
  { value: "rules", key: "settings.routingRules" },
  { value: "direct", key: "settings.routingDirect" },
];

/**
 * The SOCKS port of the running connection, which need not be the port
 * stored before this change (the port may have been edited while the
 * connection was being made); the stored one when the core cannot say.
 */
async function portInUse(stored: number): Promise<number> {
  try {
    return (await invokeCommand("get_active_ports")).socks;
  } catch {
    return stored;
  }
}

/**
 * Saves `change` (one field) over the current settings and runs its effects:
 * the language switch, the routing-mode notice with the rule clearing and
 * reload, and a reconnect when the proxy port really changed while connected.
 * Resolves false when the save was refused.
 */
export async function saveSetting(change: Partial<AppConfig>): Promise<boolean> {
  const before = configStore.getState().config;
  const { connectionState, activeServer } = connectionStore.getState();
  const connected = connectionState === "Connected";
  if (!(await saveConfigChange(change))) {
    notify("error", configStore.getState().error ?? "");
    return false;
  }
  if (change.language !== undefined && change.language !== activeLanguage()) changeLanguage(change.language);
  if (change.routing_mode !== undefined) {
    const mode = ROUTING_MODES.find((m) => m.value === change.routing_mode);
    notify("info", translate("settings.routingModeSet", { mode: mode ? translate(mode.key) : change.routing_mode }));
    if (change.routing_mode !== "rules") {
      try {
        await invokeCommand("deactivate_all_presets_and_rules");
      } catch (error) {
        console.warn("Failed to deactivate routing rules:", errorText(error));
      }
    }
    if (connected) await connectionStore.getState().reloadConfig();
  }
  if (change.proxy_port !== undefined && connected && activeServer && (await portInUse(before.proxy_port)) !== change.proxy_port) {
    const connection = connectionStore.getState();
    await connection.disconnect();
    await connectionStore.getState().connect(activeServer.id);
  }
  return true;
}
