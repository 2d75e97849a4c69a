import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { connectionStore } from "../../state/connection";
import { notificationsStore } from "../../state/notifications";
import { serversStore } from "../../state/servers";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { server } from "../../testing/fixtures";
import { flush, inactive, renderScreen } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { MainScreen } from "./MainScreen";

let host: FakeHost;
const power = () => document.querySelector<HTMLButtonElement>(".connect-pill")!;
// jsdom has no PointerEvent; a mouse event of the pointer type carries the position.
const pointer = (target: Element, type: string, clientY = 0) =>
  fireEvent(target, new MouseEvent(type, { bubbles: true, cancelable: true, clientY }));

function installCore(servers = [server("a", { favorite: true, name: "Amsterdam" }), server("b", { favorite: true, name: "Berlin" })]) {
  host = installFakeHost({
    list_servers: servers,
    connect: null,
    disconnect: null,
    switch_server: null,
    reorder_favorites: null,
    get_config: { proxy_port: 1080 },
  });
}

describe("MainScreen", () => {
  beforeEach(() => resetStores());
  afterEach(() => {
    host?.uninstall();
    vi.useRealTimers();
  });

  it("with nothing chosen disables the button, hints and shows no favourites", async () => {
    installCore([server("a")]);
    await renderScreen(<MainScreen />);
    expect(inactive(power())).toBe(true);
    expect(power()).toHaveAccessibleName("Connect");
    expect(power()).toHaveAccessibleDescription("Select a server first");
    fireEvent.click(power());
    await flush();
    expect(host.commands("connect")).toEqual([]);
    expect(screen.queryByText("Favorite Servers")).toBeNull();
  });

  it("captions the button by state and error, and enables it only when a click can act", async () => {
    installCore();
    await renderScreen(<MainScreen />);
    act(() => connectionStore.setState({ selectedServer: server("a") }));
    const rows: { state: "Disconnected" | "Connecting" | "Connected" | "Disconnecting"; error: string | null; caption: string; enabled: boolean }[] = [
      { state: "Disconnected", error: null, caption: "Connect", enabled: true },
      { state: "Connecting", error: null, caption: "Connecting...", enabled: false },
      { state: "Connected", error: null, caption: "Disconnect", enabled: true },
      { state: "Disconnecting", error: null, caption: "Disconnecting...", enabled: false },
      { state: "Disconnected", error: "engine exited", caption: "Error", enabled: true },
      { state: "Connected", error: "Switch already in progress", caption: "Error", enabled: true },
    ];
    for (const row of rows) {
      act(() => connectionStore.setState({ connectionState: row.state, error: row.error }));
      expect(power(), row.state).toHaveAccessibleName(row.caption);
      expect(inactive(power()), row.state).toBe(!row.enabled);
      if (row.error) expect(screen.getByRole("alert")).toHaveTextContent(row.error);
    }
  });

  it("connects the shown server, preferring the listed record, and disconnects when connected", async () => {
    installCore();
    await renderScreen(<MainScreen />);
    act(() => connectionStore.setState({ selectedServer: server("b", { name: "stale name" }) }));
    expect(document.querySelector(".connect-server-addr")).toHaveTextContent("b.example.com:443");
    expect(screen.getAllByText("Berlin")).toHaveLength(2);
    fireEvent.click(power());
    await flush();
    expect(host.commands("connect")).toEqual([{ serverId: "b" }]);
    act(() => connectionStore.setState({ connectionState: "Connected", activeServer: server("b") }));
    fireEvent.click(power());
    await flush();
    expect(host.commands("disconnect")).toHaveLength(1);
  });

  it("keeps a connecting or connected screen when the core refuses a second connect, showing the refusal as a toast", async () => {
    const refusal = "Connection attempt already in progress, please wait";
    // The refusal of the second click may reach the page before or after the
    // Connected event of the first.
    for (const refusedAfter of ["Connecting", "Connected"] as const) {
      resetStores();
      installCore();
      let finishFirst = () => {};
      let refuse = () => {};
      host.on("connect", () =>
        host.commands("connect").length === 1
          ? new Promise<null>((resolve) => (finishFirst = () => resolve(null)))
          : new Promise<null>((_, reject) => (refuse = () => reject(refusal))),
      );
      const view = await renderScreen(<MainScreen />);
      await act(() => connectionStore.getState().initListener());
      act(() => connectionStore.setState({ selectedServer: server("a") }));
      // Both clicks land before any event of the core.
      fireEvent.click(power());
      fireEvent.click(power());
      await flush();
      expect(host.commands("connect"), refusedAfter).toHaveLength(2);
      act(() => host.emit("connection-state-changed", "Connecting"));
      if (refusedAfter === "Connected") act(() => host.emit("connection-state-changed", "Connected"));
      refuse();
      await flush();
      act(() => host.emit("connection-state-changed", "Connected"));
      finishFirst();
      await flush();
      expect(power(), refusedAfter).toHaveAccessibleName("Disconnect");
      expect(screen.queryByRole("alert"), refusedAfter).toBeNull();
      expect(connectionStore.getState().error, refusedAfter).toBeNull();
      expect(notificationsStore.getState().notifications, refusedAfter).toMatchObject([
        { severity: "warning", message: refusal },
      ]);
      view.unmount();
      host.uninstall();
    }
  });

  it("offers Connect, Switch or Selected on each favourite, disabled while busy or unavailable", async () => {
    installCore([server("a", { favorite: true }), server("b", { favorite: true }), server("c", { favorite: true, status: "unavailable" })]);
    await renderScreen(<MainScreen />);
    act(() => connectionStore.setState({ selectedServer: server("a") }));
    const button = (id: string) => document.querySelector(`[data-server-id="${id}"] button`) as HTMLButtonElement;
    expect([button("a"), button("b"), button("c")].map((b) => [b.textContent, inactive(b)])).toEqual([
      ["Selected", true],
      ["Connect", false],
      ["Connect", true],
    ]);
    expect([button("a"), button("b")].map((b) => b.getAttribute("aria-label"))).toEqual(["Selected: Server a", "Connect: Server b"]);
    fireEvent.click(button("c"));
    await flush();
    expect(host.commands("connect")).toEqual([]);
    fireEvent.click(button("b"));
    await flush();
    expect(host.commands("connect")).toEqual([{ serverId: "b" }]);
    expect(connectionStore.getState().selectedServer?.id).toBe("b");

    act(() => connectionStore.setState({ connectionState: "Connected", activeServer: server("a"), selectedServer: server("a") }));
    expect(button("b").textContent).toBe("Switch");
    fireEvent.click(button("b"));
    await flush();
    expect(host.commands("switch_server")).toEqual([{ serverId: "b" }]);

    act(() => connectionStore.setState({ connectionState: "Disconnecting" }));
    expect(inactive(button("b"))).toBe(true);
    fireEvent.click(button("b"));
    await flush();
    expect(host.commands("switch_server")).toHaveLength(1);
  });

  it("reorders the favourites by dragging the grip, sending nothing for a drop in place", async () => {
    installCore([server("a", { favorite: true }), server("x"), server("b", { favorite: true }), server("c", { favorite: true })]);
    await renderScreen(<MainScreen />);
    const rows = [...document.querySelectorAll<HTMLElement>(".srv")];
    rows.forEach((row, i) => (row.getBoundingClientRect = () => ({ top: i * 40, height: 40 }) as DOMRect));
    const list = rows[0].parentElement!;
    const grip = (i: number) => rows[i].querySelector(".grip")!;

    pointer(grip(0), "pointerdown");
    pointer(list, "pointerup");
    pointer(grip(1), "pointerdown");
    pointer(list, "pointermove", 50);
    pointer(list, "pointerup");
    expect(host.commands("reorder_favorites")).toEqual([]);

    pointer(grip(0), "pointerdown");
    pointer(list, "pointermove", 85);
    expect(rows[0].style.opacity).toBe("0.4");
    expect(rows[2].style.background).toBe("var(--app-primary-soft)");
    pointer(list, "pointerup");
    await flush();
    expect(host.commands("reorder_favorites")).toEqual([{ ids: ["b", "c", "a"] }]);
    expect(rows[0].style.opacity).toBe("1");
  });

  it("while connected shows speeds, a ticking session time, the sparkline and the upstream banner", async () => {
    installCore();
    await renderScreen(<MainScreen />);
    vi.useFakeTimers();
    act(() =>
      connectionStore.setState({
        connectionState: "Connected",
        activeServer: server("a"),
        connectedAt: Date.now(),
        uploadBytes: 1500,
        downloadBytes: 2_500_000,
        trafficHistory: [1, 2, 3],
      }),
    );
    expect(screen.getByText("1.5 KB/s")).toBeInTheDocument();
    expect(screen.getByText("2.5 MB/s")).toBeInTheDocument();
    expect(screen.getByText("Session: 00:00:00")).toBeInTheDocument();
    act(() => void vi.advanceTimersByTime(3661_000));
    expect(screen.getByText("Session: 01:01:01")).toBeInTheDocument();
    expect(screen.getByTestId("sparkline").querySelector("polyline")).not.toBeNull();
    expect(screen.queryByText(/Server not responding/)).toBeNull();
    act(() => connectionStore.setState({ upstreamStatus: "down" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Server not responding");
    expect(screen.getByRole("link", { name: "Switch server" })).toHaveAttribute("href", "/servers");
    act(() => connectionStore.setState({ connectionState: "Disconnected", connectedAt: null }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/Session:/)).toBeNull();
  });

  it("lists the servers once when it opens", async () => {
    installCore();
    await renderScreen(<MainScreen />);
    expect(host.commands("list_servers")).toHaveLength(1);
    expect(serversStore.getState().servers).toHaveLength(2);
  });
});
