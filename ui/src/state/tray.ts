// The tray menu's description, sent to the core, and the tray clicks that the
// core hands back to the page.

import { create } from "zustand";

import { errorText, invokeCommand } from "../bridge/invoke";
import type { AppConfig, RoutingRule, TrayI18n, TrayMenuData } from "../bridge/types";
import { translate } from "../i18n";
import { configStore, saveConfigChange } from "./config";
import { connectionStore } from "./connection";
import { notify } from "./notifications";
import { serversStore } from "./servers";

const TRAY_LABELS: (keyof TrayI18n)[] = [
  "showWindow",
  "connect",
  "disconnect",
  "server",
  "servers",
  "mode",
  "routingMode",
  "presets",
  "rules",
  "quit",
  "tun",
  "proxy",
  "global",
  "rulesLabel",
  "direct",
  "noServer",
];

/** The sixteen tray labels in the language active now. */
export function trayLabels(): TrayI18n {
  return Object.fromEntries(TRAY_LABELS.map((field) => [field, translate(`tray.${field}`)])) as unknown as TrayI18n;
}

async function presetStates(): Promise<TrayMenuData["presets"]> {
  try {
    const presets = await invokeCommand("get_preset_rulesets", {}, []);
    const rules = await invokeCommand("list_routing_rules", {}, []);
    return presets.map(({ id, name }) => ({
      id,
      name,
      active: rules.some((rule) => rule.preset_id === id && rule.enabled),
    }));
  } catch {
    return [];
  }
}

async function ruleStates(): Promise<TrayMenuData["rules"]> {
  try {
    const rules = await invokeCommand("list_routing_rules", {}, []);
    return rules.map(({ id, name, enabled }) => ({ id, name, enabled }));
  } catch {
    return [];
  }
}

/** Builds the tray record from the stores' state at the start of the call. */
export async function buildTrayMenuData(): Promise<TrayMenuData> {
  const { connectionState, activeServer, selectedServer } = connectionStore.getState();
  const { config } = configStore.getState();
  const { servers } = serversStore.getState();
  const chosenId = activeServer?.id ?? selectedServer?.id ?? config.last_server_id ?? null;
  const presets = await presetStates();
  const rules = await ruleStates();
  return {
    connected: connectionState === "Connected",
    serverName: servers.find((s) => chosenId !== null && s.id === chosenId)?.name ?? null,
    selectedServerId: chosenId,
    favorites: servers.filter((s) => s.favorite).map(({ id, name, status }) => ({ id, name, status })),
    tunMode: config.tun_mode,
    routingMode: config.routing_mode,
    presets,
    rules,
    i18n: trayLabels(),
  };
}

// A tray click changes settings that the root refreshes the tray for, and
// then refreshes it itself: the refreshes asked for while a click is handled
// are folded into one, sent when it is done.
let clicksInProgress = 0;
let refreshAsked = false;

async function refreshTray(): Promise<void> {
  if (clicksInProgress > 0) {
    refreshAsked = true;
    return;
  }
  return sendTray();
}

// A click's own refresh, sent at once: it shows everything asked for so far.
function flushTray(): Promise<void> {
  refreshAsked = false;
  return sendTray();
}

async function sendTray(): Promise<void> {
  try {
    await invokeCommand("refresh_tray_menu", { data: await buildTrayMenuData() });
  } catch (error) {
    console.warn("Failed to refresh tray menu:", error);
  }
}

// Saves one settings change for a tray click. A refused save is shown and
// stops the click: nothing that depends on the new value may run.
async function saveForTray(change: Partial<AppConfig>): Promise<boolean> {
  if (await saveConfigChange(change)) return true;
  notify("error", configStore.getState().error ?? "");
  return false;
}

async function toggleRoutingEntry(prefix: "preset_" | "rule_", id: string): Promise<boolean> {
  let rules: RoutingRule[];
  try {
    rules = await invokeCommand("list_routing_rules");
  } catch {
    return false;
  }
  try {
    if (prefix === "preset_") {
      const active = rules.some((rule) => rule.preset_id === id && rule.enabled);
      await invokeCommand(active ? "deactivate_preset" : "activate_preset", { presetId: id });
    } else {
      const rule = rules.find((r) => r.id === id);
      if (!rule) return false;
      await invokeCommand("update_routing_rule", { rule: { ...rule, enabled: !rule.enabled } });
    }
  } catch {
    return false;
  }
  return true;
}

async function handleTrayAction(itemId: string): Promise<void> {
  // A connect may take long: the states it passes through are shown as they come.
  if (itemId === "connect_disconnect") return carryOut(itemId);
  clicksInProgress += 1;
  try {
    await carryOut(itemId);
  } finally {
    clicksInProgress -= 1;
    if (clicksInProgress === 0 && refreshAsked) {
      refreshAsked = false;
      await refreshTray();
    }
  }
}

async function carryOut(itemId: string): Promise<void> {
  const connection = connectionStore.getState();
  const wasConnected = connection.connectionState === "Connected";
  const { config } = configStore.getState();
  const reloadWhenConnected = async () => {
    if (wasConnected) await connectionStore.getState().reloadConfig();
  };

  if (itemId === "connect_disconnect") {
    if (wasConnected) return connection.disconnect();
    if (config.last_server_id) {
      await connection.connect(config.last_server_id);
      return;
    }
    try {
      const server = await serversStore.getState().autoSelectServer();
      await connectionStore.getState().connect(server.id);
    } catch {
      // No server to choose: the failure is in the servers store already.
    }
    return;
  }
  if (itemId.startsWith("srv_")) {
    const id = itemId.slice("srv_".length);
    const server = serversStore.getState().servers.find((s) => s.id === id);
    if (wasConnected) {
      await connection.switchServer(id);
    } else if ((await saveForTray({ last_server_id: id })) && server) {
      connectionStore.getState().setSelectedServer(server);
    }
    return flushTray();
  }
  if (itemId === "mode_tun" || itemId === "mode_proxy") {
    const tunMode = itemId === "mode_tun";
    // The changed flag sets off the root's tray refresh by itself.
    if (tunMode !== config.tun_mode && (await saveForTray({ tun_mode: tunMode }))) {
      await reloadWhenConnected();
    }
    return;
  }
  if (itemId.startsWith("routing_")) {
    const mode = itemId.slice("routing_".length) as AppConfig["routing_mode"];
    if (mode === config.routing_mode || !(await saveForTray({ routing_mode: mode }))) return;
    if (mode !== "rules") {
      try {
        await invokeCommand("deactivate_all_presets_and_rules");
      } catch (error) {
        console.warn("Failed to deactivate routing rules:", errorText(error));
      }
    }
    await flushTray();
    return reloadWhenConnected();
  }
  for (const prefix of ["preset_", "rule_"] as const) {
    if (!itemId.startsWith(prefix)) continue;
    if (config.routing_mode !== "rules") return;
    if (await toggleRoutingEntry(prefix, itemId.slice(prefix.length))) {
      await flushTray();
      await reloadWhenConnected();
    }
    return;
  }
}

interface TrayState {
  refreshTray(): Promise<void>;
  handleTrayAction(itemId: string): Promise<void>;
}

export const trayStore = create<TrayState>()(() => ({ refreshTray, handleTrayAction }));
