import { beforeEach, describe, expect, it, vi } from "vitest";

import { server } from "../testing/fixtures";
import { installFakeHost, type FakeHost } from "../testing/fakeHost";
import { resetStores } from "../testing/stores";
import { configStore, defaultConfig } from "./config";
import { connectionStore } from "./connection";
import { setNavigator } from "./navigation";
import { notificationsStore } from "./notifications";
import { serversStore } from "./servers";

const state = () => connectionStore.getState();
const toasts = () => notificationsStore.getState().notifications;

async function listening(): Promise<FakeHost> {
  const host = installFakeHost();
  await state().initListener();
  return host;
}

describe("connectionStore event handlers", () => {
  beforeEach(() => {
    resetStores();
    setNavigator(null);
  });

  it("subscribes the three events once, also when called again or twice at once", async () => {
    const host = installFakeHost();
    await Promise.all([state().initListener(), state().initListener()]);
    await state().initListener();
    for (const event of ["connection-state-changed", "traffic-stats", "upstream-status-changed"]) {
      expect(host.listenerCount(event), event).toBe(1);
    }
    host.uninstall();
  });

  it("follows Connected and Disconnected with the page clock and the selected server", async () => {
    const host = await listening();
    const chosen = server("a");
    connectionStore.setState({ selectedServer: chosen, error: "old" });
    host.emit("connection-state-changed", "Connecting");
    expect(state().connectionState).toBe("Connecting");
    host.emit("connection-state-changed", "Connected");
    expect(state()).toMatchObject({ connectionState: "Connected", activeServer: chosen, error: null });
    expect(state().connectedAt).toBeGreaterThan(0);
    host.emit("traffic-stats", { upload: 1, download: 2 });
    host.emit("upstream-status-changed", "down");
    host.emit("connection-state-changed", "Disconnected");
    expect(state()).toMatchObject({
      connectionState: "Disconnected",
      connectedAt: null,
      activeServer: null,
      trafficHistory: [],
      upstreamStatus: "ok",
    });
    host.uninstall();
  });

  it("treats Error by the state before it", async () => {
    const lost = "Connection lost. Select another server or reconnect.";
    const rows = [
      { before: "Disconnecting", after: "Disconnecting", error: null, toasts: 0 },
      { before: "Connected", after: "Disconnected", error: lost, toasts: 1 },
      { before: "Connecting", after: "Disconnected", error: lost, toasts: 0 },
    ] as const;
    for (const row of rows) {
      resetStores();
      const host = await listening();
      connectionStore.setState({ connectionState: row.before });
      host.emit("connection-state-changed", "Error");
      expect(state().connectionState, row.before).toBe(row.after);
      expect(state().error, row.before).toBe(row.error);
      expect(toasts(), row.before).toHaveLength(row.toasts);
      host.uninstall();
    }
  });

  it("gives the connection-lost toast a Servers button that navigates without dismissing", async () => {
    const host = await listening();
    const navigate = vi.fn();
    setNavigator(navigate);
    connectionStore.setState({ connectionState: "Connected" });
    host.emit("connection-state-changed", "Error");
    const [toast] = toasts();
    expect(toast).toMatchObject({ severity: "warning", actionLabel: "Servers" });
    toast.onAction?.();
    expect(navigate).toHaveBeenCalledWith("/servers");
    expect(toasts()).toHaveLength(1);
    host.uninstall();
  });

  it("keeps the last 60 download figures and the latest speeds", async () => {
    const host = await listening();
    for (let i = 1; i <= 61; i++) host.emit("traffic-stats", { upload: i * 10, download: i });
    expect(state().trafficHistory).toHaveLength(60);
    expect(state().trafficHistory[0]).toBe(2);
    expect(state()).toMatchObject({ uploadBytes: 610, downloadBytes: 61 });
    host.uninstall();
  });

  it("reads the upstream word, anything but down counting as ok", async () => {
    const host = await listening();
    host.emit("upstream-status-changed", "down");
    expect(state().upstreamStatus).toBe("down");
    host.emit("upstream-status-changed", "weird");
    expect(state().upstreamStatus).toBe("ok");
    host.uninstall();
  });

  it("outside the host subscribes nothing and stays usable", async () => {
    await state().initListener();
    expect(state()._unlisten).toBeNull();
  });
});

describe("connectionStore actions", () => {
  beforeEach(() => resetStores());

  it("reads the state reply, an Error object becoming Disconnected with its message", async () => {
    const rows = [
      { reply: "Connected", state: "Connected", error: null },
      { reply: { Error: "engine exited" }, state: "Disconnected", error: "engine exited" },
      { reply: "Disconnecting", state: "Disconnecting", error: null },
    ];
    for (const row of rows) {
      resetStores();
      const host = installFakeHost({ get_connection_state: row.reply });
      await state().fetchState();
      expect(state().connectionState).toBe(row.state);
      expect(state().error).toBe(row.error);
      host.uninstall();
    }
  });

  it("connects with an unknown id too, choosing no server, and records the core's refusal", async () => {
    const host = installFakeHost({
      connect: () => {
        throw "Connection attempt already in progress, please wait";
      },
    });
    connectionStore.setState({ selectedServer: server("old"), upstreamStatus: "down" });
    await state().connect("missing");
    expect(host.commands("connect")).toEqual([{ serverId: "missing" }]);
    expect(state()).toMatchObject({
      selectedServer: null,
      upstreamStatus: "ok",
      error: "Connection attempt already in progress, please wait",
    });
    host.uninstall();
  });

  it("re-reads the settings after a connect or a switch, so a later save carries the core's last server", async () => {
    const rows = [
      { name: "connect", act: () => state().connect("b") },
      { name: "switch", act: () => state().switchServer("b") },
    ];
    for (const row of rows) {
      resetStores();
      let stored = { ...defaultConfig, last_server_id: "a" };
      const host = installFakeHost({
        get_config: () => stored,
        connect: () => {
          stored = { ...stored, last_server_id: "b" };
          return null;
        },
        switch_server: () => {
          stored = { ...stored, last_server_id: "b" };
          return null;
        },
        update_config: null,
      });
      await configStore.getState().loadConfig();
      await row.act();
      await configStore.getState().updateConfig({ ...configStore.getState().config, theme: "dark" });
      expect(host.commands("update_config")[0], row.name).toMatchObject({ config: { last_server_id: "b" } });
      host.uninstall();
    }
  });

  it("on a successful switch restarts the session and announces the server", async () => {
    const host = installFakeHost({ switch_server: null, get_config: defaultConfig });
    serversStore.setState({ servers: [server("b", { name: "Oslo" })] });
    await state().switchServer("b");
    expect(state().activeServer?.name).toBe("Oslo");
    expect(state().connectedAt).not.toBeNull();
    expect(toasts().map((n) => [n.severity, n.message])).toEqual([["info", "Switched to \u2068Oslo\u2069."]]);
    host.uninstall();
  });

  it("outside the host a connect leaves an Error text", async () => {
    await state().connect("a");
    expect(state().error).toMatch(/^Error: /);
  });
});
