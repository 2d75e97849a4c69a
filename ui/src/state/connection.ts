// The connection as the core reports it. The page never sets the state
// itself: only `fetchState` and the `connection-state-changed` event do.

import { create } from "zustand";

import { errorText, invokeCommand, listenEvent } from "../bridge/invoke";
import type { ConnectionWord, Server } from "../bridge/types";
import { translate, translateNaming } from "../i18n";
import { configStore } from "./config";
import { getNavigator } from "./navigation";
import { notify } from "./notifications";
import { serversStore } from "./servers";

export const TRAFFIC_HISTORY_LENGTH = 60;

type Unlisten = (() => void) | null;

interface ConnectionState {
  connectionState: ConnectionWord;
  activeServer: Server | null;
  selectedServer: Server | null;
  uploadBytes: number;
  downloadBytes: number;
  error: string | null;
  connectedAt: number | null;
  trafficHistory: number[];
  upstreamStatus: "ok" | "down";
  _unlisten: Unlisten;
  _trafficUnlisten: Unlisten;
  _upstreamUnlisten: Unlisten;
  /** Resolves false when the core refused; its text is then in `error`. */
  connect(serverId: string): Promise<boolean>;
  disconnect(): Promise<void>;
  /** Resolves false when the core refused; its text is then in `error`. */
  switchServer(serverId: string): Promise<boolean>;
  reloadConfig(): Promise<void>;
  fetchState(): Promise<void>;
  initListener(): Promise<void>;
  setSelectedServer(server: Server | null): void;
}

const findServer = (id: string) => serversStore.getState().servers.find((s) => s.id === id) ?? null;

// The first call's subscription, so that overlapping calls subscribe once.
let listening: Promise<void> | null = null;

// The connect calls of this page still waiting for the core's reply.
let connectsInFlight = 0;

const disconnectedFields = {
  connectionState: "Disconnected" as const,
  connectedAt: null,
  activeServer: null,
  trafficHistory: [],
  upstreamStatus: "ok" as const,
};

export const connectionStore = create<ConnectionState>()((set, get) => {
  const onStateChanged = (word: ConnectionWord | "Error") => {
    const before = get().connectionState;
    switch (word) {
      case "Connected":
        set({ connectionState: "Connected", connectedAt: Date.now(), activeServer: get().selectedServer, error: null });
        return;
      case "Disconnected":
        set({ ...disconnectedFields, error: null });
        return;
      case "Error": {
        // A disconnect under way ends in an engine error by design.
        if (before === "Disconnecting") return;
        const lost = translate("notifications.coreCrash");
        set({ ...disconnectedFields, error: lost });
        if (before === "Connected") {
          notify("warning", lost, {
            actionLabel: translate("nav.servers"),
            onAction: () => getNavigator()?.("/servers"),
          });
        }
        return;
      }
      default:
        set({ connectionState: word });
    }
  };

  return {
    connectionState: "Disconnected",
    activeServer: null,
    selectedServer: null,
    uploadBytes: 0,
    downloadBytes: 0,
    error: null,
    connectedAt: null,
    trafficHistory: [],
    upstreamStatus: "ok",
    _unlisten: null,
    _trafficUnlisten: null,
    _upstreamUnlisten: null,

    async connect(serverId) {
      // A connect over one under way or a live connection is refused by the
      // core: the screen stays that connection's, and the refusal is a toast.
      const overlapping = () => connectsInFlight > 0 || get().connectionState === "Connected";
      const alongside = overlapping();
      if (!alongside) set({ error: null, selectedServer: findServer(serverId), upstreamStatus: "ok" });
      connectsInFlight += 1;
      try {
        await invokeCommand("connect", { serverId });
      } catch (error) {
        connectsInFlight -= 1;
        if (alongside || overlapping()) notify("warning", errorText(error));
        else set({ error: errorText(error) });
        return false;
      }
      connectsInFlight -= 1;
      // The core stored this server as the last one; re-read the settings so
      // that no later save writes an older `last_server_id` back.
      await configStore.getState().loadConfig();
      return true;
    },
    async disconnect() {
      set({ error: null });
      try {
        await invokeCommand("disconnect");
      } catch (error) {
        set({ error: errorText(error) });
      }
    },
    async switchServer(serverId) {
      const server = findServer(serverId);
      set({ error: null, selectedServer: server, upstreamStatus: "ok" });
      try {
        await invokeCommand("switch_server", { serverId });
      } catch (error) {
        set({ error: errorText(error) });
        return false;
      }
      set({ connectedAt: Date.now(), activeServer: server });
      notify("info", translateNaming("notifications.serverSwitched", { server: server?.name ?? "" }));
      await configStore.getState().loadConfig();
      return true;
    },
    async reloadConfig() {
      try {
        await invokeCommand("reload_config");
        notify("info", translate("notifications.configReloaded"));
      } catch (error) {
        set({ error: errorText(error) });
      }
    },
    async fetchState() {
      try {
        const state = await invokeCommand("get_connection_state", {}, "Disconnected");
        if (state === "Connected") {
          set({ connectionState: "Connected", activeServer: get().selectedServer, connectedAt: Date.now() });
        } else if (typeof state === "object" && state !== null && "Error" in state) {
          set({ connectionState: "Disconnected", error: state.Error });
        } else {
          set({ connectionState: state });
        }
      } catch {
        // The layout asks again on its next start; nothing to show.
      }
    },
    initListener() {
      if (get()._unlisten) return Promise.resolve();
      listening ??= subscribe().finally(() => {
        listening = null;
      });
      return listening;
    },
    setSelectedServer(server) {
      set({ selectedServer: server });
    },
  };

  async function subscribe() {
      const unlisten = await listenEvent("connection-state-changed", onStateChanged);
      const trafficUnlisten =
        get()._trafficUnlisten ??
        (await listenEvent("traffic-stats", ({ upload, download }) => {
          set({
            trafficHistory: [...get().trafficHistory, download].slice(-TRAFFIC_HISTORY_LENGTH),
            uploadBytes: upload,
            downloadBytes: download,
          });
        }));
      const upstreamUnlisten =
        get()._upstreamUnlisten ??
        (await listenEvent("upstream-status-changed", (status) => {
          set({ upstreamStatus: status === "down" ? "down" : "ok" });
        }));
      set({ _unlisten: unlisten, _trafficUnlisten: trafficUnlisten, _upstreamUnlisten: upstreamUnlisten });
  }
});
