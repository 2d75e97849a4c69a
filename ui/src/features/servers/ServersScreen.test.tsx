import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { Server } from "../../bridge/types";
import { connectionStore } from "../../state/connection";
import { notificationsStore } from "../../state/notifications";
import { serversStore } from "../../state/servers";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { deferred, server, subscription } from "../../testing/fixtures";
import { flush, inactive, renderScreen } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { ServersScreen } from "./ServersScreen";

let host: FakeHost;
let stored: Server[];

function installCore(servers: Server[]) {
  stored = servers;
  host = installFakeHost({
    list_servers: () => stored,
    list_subscriptions: [subscription("sub-1", { name: "Work feed" })],
    delete_server: ({ id }) => {
      stored = stored.filter((s) => s.id !== id);
      return null;
    },
    toggle_favorite: ({ id }) => {
      stored = stored.map((s) => (s.id === id ? { ...s, favorite: !s.favorite } : s));
      return null;
    },
    ping_server: 12,
    test_all_servers: [],
    connect: null,
    switch_server: null,
    get_config: {},
  });
}

const fleet = () => [
  server("a", { name: "Alpha", ping: 90, subscription_id: "sub-1" }),
  server("m", { name: "Mine", ping: 5 }),
  server("b", { name: "Bravo", ping: 30, subscription_id: "sub-gone-12345" }),
  server("c", { name: "Charlie", ping: null, subscription_id: "sub-1", protocol: "trojan" }),
];
const rowNames = () => [...document.querySelectorAll(".srv .truncate:not(.addr)")].map((n) => n.textContent);
const headers = () => [...document.querySelectorAll(".srv-group")].map((h) => h.textContent);
const countLine = () => screen.getByText(/ of \d+ servers$/).textContent;
const rowOf = (id: string) => within(document.querySelector<HTMLElement>(`.srv[data-server-id="${id}"]`)!);

describe("ServersScreen list", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it("says when there are no servers", async () => {
    installCore([]);
    await renderScreen(<ServersScreen />);
    expect(screen.getByText("No servers yet. Add one or fetch a subscription.")).toBeInTheDocument();
    expect(countLine()).toBe("0 of 0 servers");
  });

  it("groups by subscription in latency order with the hand-added servers last, and collapses groups", async () => {
    installCore(fleet());
    await renderScreen(<ServersScreen />);
    expect(headers()).toEqual(["▼sub-gone(1)", "▼Work feed(2)", "▼Manual(1)"]);
    expect(rowNames()).toEqual(["Bravo", "Alpha", "Charlie", "Mine"]);
    fireEvent.click(screen.getByRole("button", { name: /Work feed/ }));
    expect(rowNames()).toEqual(["Bravo", "Mine"]);
    expect(headers()[1]).toBe("▶Work feed(2)");
    expect(countLine()).toBe("4 of 4 servers");
  });

  it("masks a subscription named by its address in the group header and the filter", async () => {
    installCore(fleet());
    const url = "https://me:pw@feeds.example.com/s/abcdefghijkl?token=0123456789abcdef";
    host.on("list_subscriptions", [subscription("sub-1", { name: url, url })]);
    await renderScreen(<ServersScreen />);
    expect(headers()).toContain("▼https://***@feeds.example.com/s/***?***(2)");
    fireEvent.click(screen.getByRole("button", { name: "Group All Groups" }));
    expect(screen.getByRole("option", { name: "https://***@feeds.example.com/s/***?***" })).toBeInTheDocument();
    expect(document.body.textContent).not.toContain("0123456789abcdef");
    expect(document.body.textContent).not.toContain("abcdefghijkl");
    expect(document.body.textContent).not.toContain("me:pw");
  });

  it("shows a flat filtered list for a search or a group, and no match text when nothing is left", async () => {
    installCore(fleet());
    await renderScreen(<ServersScreen />);
    const search = screen.getByRole("searchbox");
    fireEvent.change(search, { target: { value: "   " } });
    expect(headers()).toHaveLength(3);
    fireEvent.change(search, { target: { value: "R" } });
    expect(headers()).toEqual([]);
    expect(rowNames()).toEqual(["Bravo", "Charlie"]);
    expect(countLine()).toBe("2 of 4 servers");
    fireEvent.change(search, { target: { value: "nothing here" } });
    expect(screen.getByText("No servers match your filter.")).toBeInTheDocument();
    fireEvent.change(search, { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Group All Groups" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["All Groups", "Manual", "Work feed", "sub-gone"]);
    fireEvent.click(screen.getByRole("option", { name: "Manual" }));
    expect(rowNames()).toEqual(["Mine"]);
  });

  it("flips the direction of the current sort key and starts another key ascending", async () => {
    installCore(fleet());
    await renderScreen(<ServersScreen />);
    const pills = () => [...document.querySelectorAll(".sort-pill")].map((p) => p.textContent);
    expect(pills()).toEqual(["Name", "Ping ↑", "Status"]);
    fireEvent.click(screen.getByRole("button", { name: "Ping ↑" }));
    expect(pills()).toEqual(["Name", "Ping ↓", "Status"]);
    fireEvent.click(screen.getByRole("searchbox"));
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "." } });
    expect(rowNames()).toEqual(["Charlie", "Alpha", "Bravo", "Mine"]);
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    expect(pills()).toEqual(["Name ↑", "Ping", "Status"]);
    expect(rowNames()).toEqual(["Alpha", "Bravo", "Charlie", "Mine"]);
  });
});

describe("ServersScreen's own read of the list", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it.each([
    ["comes back", (reply: ReturnType<typeof deferred<Server[]>>) => reply.resolve([server("new", { name: "New" })]), ["New"]],
    ["fails", (reply: ReturnType<typeof deferred<Server[]>>) => reply.reject("servers.json unreadable"), ["Kept"]],
  ])("marks the list busy, showing the list kept from before, until the read %s", async (_, end, shown) => {
    installCore([]);
    serversStore.setState({ servers: [server("kept", { name: "Kept" })] });
    const reply = deferred<Server[]>();
    host.on("list_servers", () => reply.promise);
    await renderScreen(<ServersScreen />);
    expect(screen.getByTestId("server-list")).toHaveAttribute("aria-busy", "true");
    expect(rowNames()).toEqual(["Kept"]);
    await act(async () => {
      end(reply);
      await flush();
    });
    expect(screen.getByTestId("server-list")).toHaveAttribute("aria-busy", "false");
    expect(rowNames()).toEqual(shown);
  });
});

describe("ServersScreen with many servers", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  const many = (count: number) =>
    Array.from({ length: count }, (_, i) =>
      server(`s${i}`, { name: `Node ${String(i).padStart(5, "0")}`, ping: i, subscription_id: i < count / 2 ? "sub-1" : "sub-2" }),
    );
  const listArea = () => screen.getByTestId("server-list");
  const scrollTo = (top: number) => {
    listArea().scrollTop = top;
    fireEvent.scroll(listArea());
  };

  it("draws only the entries in view, and the ones scrolled to", async () => {
    installCore(many(10_000));
    await renderScreen(<ServersScreen />);
    expect(countLine()).toBe("10000 of 10000 servers");
    const drawn = rowNames();
    expect(drawn[0]).toBe("Node 00000");
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(60);
    expect(headers()).toEqual(["▼Work feed(5000)"]);
    // Past the first group's header and 5,000 rows of 40 px lies the second header.
    scrollTo(32 + 5000 * 40);
    expect(headers()).toEqual(["▼sub-2(5000)"]);
    expect(rowNames()).toContain("Node 05000");
    expect(rowNames()).not.toContain("Node 04000");
    // The whole list keeps its height, so the scroll bar is that of every row.
    const content = listArea().firstElementChild as HTMLElement;
    expect(content.style.height).toBe(`${2 * 32 + 10_000 * 40}px`);
  });

  it("keeps a search and a collapse working on rows not drawn", async () => {
    installCore(many(10_000));
    await renderScreen(<ServersScreen />);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "Node 09999" } });
    expect(rowNames()).toEqual(["Node 09999"]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: /Work feed/ }));
    expect(headers()).toEqual(["▶Work feed(5000)", "▼sub-2(5000)"]);
    expect(rowNames()[0]).toBe("Node 05000");
    expect(countLine()).toBe("10000 of 10000 servers");
  });
});

describe("ServersScreen actions", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it("after Test All, also a failed one, sorts by latency ascending and says so", async () => {
    installCore(fleet());
    host.on("test_all_servers", () => {
      throw "busy";
    });
    await renderScreen(<ServersScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    fireEvent.click(screen.getByRole("button", { name: "Test All" }));
    await flush();
    expect(screen.getByRole("button", { name: "Ping ↑" })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("busy");
    expect(notificationsStore.getState().notifications.map((n) => n.message)).toEqual(["Ping complete"]);
  });

  it("tests one server, toggles a favourite and selects what Auto-Select chose", async () => {
    installCore(fleet());
    host.on("auto_select_server", () => stored[0]);
    await renderScreen(<ServersScreen />);
    fireEvent.click(rowOf("m").getByRole("button", { name: "Test: Mine" }));
    fireEvent.click(rowOf("m").getByRole("button", { name: "Add to favorites: Mine" }));
    await flush();
    expect(host.commands("ping_server")).toEqual([{ id: "m" }]);
    expect(rowOf("m").getByRole("button", { name: "Remove from favorites: Mine" })).toHaveTextContent("★");
    fireEvent.click(screen.getByRole("button", { name: "Auto-Select" }));
    await flush();
    expect(connectionStore.getState().selectedServer?.id).toBe("a");
    expect(document.querySelector(".sel-banner")).toHaveTextContent("Selected:Alpha(a.example.com:443)");
    expect(inactive(rowOf("a").getByRole("button", { name: "Selected: Alpha" }))).toBe(true);
    expect(host.commands("connect")).toEqual([]);
  });

  it("connects from a row when disconnected and switches when connected, never while busy", async () => {
    installCore(fleet());
    await renderScreen(<ServersScreen />);
    fireEvent.click(rowOf("b").getByRole("button", { name: "Connect: Bravo" }));
    await flush();
    act(() => connectionStore.setState({ connectionState: "Connected" }));
    fireEvent.click(rowOf("c").getByRole("button", { name: "Switch: Charlie" }));
    await flush();
    act(() => connectionStore.setState({ connectionState: "Connecting" }));
    expect(rowOf("a").getByRole("button", { name: "Connect: Alpha" })).toHaveAttribute("title", "Connecting...");
    expect(inactive(rowOf("a").getByRole("button", { name: "Connect: Alpha" }))).toBe(true);
    fireEvent.click(rowOf("a").getByRole("button", { name: "Connect: Alpha" }));
    await flush();
    expect(host.commands("connect")).toEqual([{ serverId: "b" }]);
    expect(host.commands("switch_server")).toEqual([{ serverId: "c" }]);
  });

  it("shows a refused connect or switch where the user acted and keeps the row's button for another try", async () => {
    installCore(fleet());
    host.on("connect", () => {
      throw "tun2proxy failed to start";
    });
    await renderScreen(<ServersScreen />);
    fireEvent.click(rowOf("b").getByRole("button", { name: "Connect: Bravo" }));
    await flush();
    expect(notificationsStore.getState().notifications.map((n) => [n.severity, n.message])).toEqual([
      ["error", "tun2proxy failed to start"],
    ]);
    expect(connectionStore.getState().selectedServer?.id).toBe("b");
    fireEvent.click(rowOf("b").getByRole("button", { name: "Connect: Bravo" }));
    await flush();
    expect(host.commands("connect")).toEqual([{ serverId: "b" }, { serverId: "b" }]);

    act(() => connectionStore.setState({ connectionState: "Connected", error: null }));
    host.on("switch_server", () => {
      throw "engine refused the selector";
    });
    fireEvent.click(rowOf("c").getByRole("button", { name: "Switch: Charlie" }));
    await flush();
    expect(notificationsStore.getState().notifications.map((n) => n.message)).toContain("engine refused the selector");
    expect(inactive(rowOf("c").getByRole("button", { name: "Switch: Charlie" }))).toBe(false);

    // A failure of something else while connected leaves the connected server's row chosen.
    act(() => connectionStore.setState({ selectedServer: stored[0], activeServer: stored[0], error: "reload failed" }));
    expect(inactive(rowOf("a").getByRole("button", { name: "Selected: Alpha" }))).toBe(true);

    // A connect that succeeds shows the chosen row as before.
    act(() => connectionStore.setState({ connectionState: "Disconnected", selectedServer: null, activeServer: null, error: null }));
    host.on("connect", null);
    fireEvent.click(rowOf("a").getByRole("button", { name: "Connect: Alpha" }));
    await flush();
    expect(inactive(rowOf("a").getByRole("button", { name: "Selected: Alpha" }))).toBe(true);
  });

  it("redraws a row's status dot from the stored record after every test, failed or not", async () => {
    installCore(fleet());
    const storeOutcome = (id: string, status: Server["status"], ping: number | null) =>
      (stored = stored.map((s) => (s.id === id ? { ...s, status, ping } : s)));
    host.on("ping_server", ({ id }) => {
      storeOutcome(id as string, "unavailable", null);
      throw "connection refused";
    });
    await renderScreen(<ServersScreen />);
    const dot = () => document.querySelector(`.srv[data-server-id="m"] .dot`)!;
    expect(dot()).toHaveClass("available");
    fireEvent.click(rowOf("m").getByRole("button", { name: "Test: Mine" }));
    await flush();
    expect(dot()).toHaveClass("unavailable");
    expect(rowOf("m").getByText("—")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("connection refused");

    host.on("ping_server", ({ id }) => {
      storeOutcome(id as string, "available", 20);
      return 20;
    });
    fireEvent.click(rowOf("m").getByRole("button", { name: "Test: Mine" }));
    await flush();
    expect(dot()).toHaveClass("available");
    expect(screen.queryByRole("alert")).toBeNull();

    host.on("test_all_servers", () => {
      storeOutcome("m", "unavailable", null);
      throw "busy";
    });
    fireEvent.click(screen.getByRole("button", { name: "Test All" }));
    await flush();
    expect(dot()).toHaveClass("unavailable");
    expect(screen.getByRole("alert")).toHaveTextContent("busy");
  });

  it("deletes after the confirmation and clears the selection when the deleted server was selected", async () => {
    installCore(fleet());
    await renderScreen(<ServersScreen />);
    act(() => connectionStore.setState({ selectedServer: stored[0] }));
    fireEvent.click(rowOf("m").getByRole("button", { name: "Delete: Mine" }));
    fireEvent.click(rowOf("a").getByRole("button", { name: "Delete: Alpha" }));
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText('Delete server "\u2068Alpha\u2069"?')).toBeInTheDocument();
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(rowOf("a").getByRole("button", { name: "Delete: Alpha" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await flush();
    expect(host.commands("delete_server")).toEqual([{ id: "a" }]);
    expect(rowNames()).not.toContain("Alpha");
    expect(connectionStore.getState().selectedServer).toBeNull();
    expect(document.querySelector(".sel-banner")).toBeNull();
  });
});

describe("AddServerDialog", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  async function openDialog() {
    await renderScreen(<ServersScreen />);
    fireEvent.click(screen.getByRole("button", { name: "+ Add Server" }));
    return within(screen.getByRole("dialog"));
  }

  it("refuses links of other schemes before the core sees them", async () => {
    installCore([]);
    const dialog = await openDialog();
    for (const link of ["VLESS://x@h:1", "Hy2://pw@h:1", "hysteria://pw@h:1", "tuic:/u@h:1", "  ", "https://x"]) {
      fireEvent.change(dialog.getByRole("textbox"), { target: { value: link } });
      fireEvent.click(dialog.getByRole("button", { name: "Add Server" }));
      await flush();
      expect(
        dialog.getByText("Link must start with vless://, vmess://, trojan://, ss://, tuic://, hysteria2://, or hy2://"),
        link,
      ).toBeInTheDocument();
    }
    expect(host.commands("add_server_manual")).toEqual([]);
  });

  it("sends a link of every scheme the core reads", async () => {
    installCore([]);
    host.on("add_server_manual", () => server("new"));
    const links = ["ss://a@h:1", "vmess://e30=", "vless://u@h:1", "trojan://p@h:1", "tuic://u:p@h:1", "hysteria2://p@h:1", "hy2://p@h:1"];
    await renderScreen(<ServersScreen />);
    for (const link of links) {
      fireEvent.click(screen.getByRole("button", { name: "+ Add Server" }));
      const dialog = within(screen.getByRole("dialog"));
      fireEvent.change(dialog.getByRole("textbox"), { target: { value: link } });
      fireEvent.click(dialog.getByRole("button", { name: "Add Server" }));
      await flush();
      expect(screen.queryByRole("dialog"), link).toBeNull();
    }
    expect(host.commands("add_server_manual").map((a) => a.vlessLink)).toEqual(links);
  });

  it("sends the trimmed link, and keeps the text and the core's error across closing", async () => {
    installCore([]);
    host.on("add_server_manual", () => {
      throw "Server h:1 (vless) already exists";
    });
    let dialog = await openDialog();
    fireEvent.change(dialog.getByRole("textbox"), { target: { value: "  vless://u@h:1  " } });
    fireEvent.click(dialog.getByRole("button", { name: "Add Server" }));
    await flush();
    expect(host.commands("add_server_manual")).toEqual([{ vlessLink: "vless://u@h:1" }]);
    expect(dialog.getByText("Server h:1 (vless) already exists")).toBeInTheDocument();
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "+ Add Server" }));
    dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByRole("textbox")).toHaveValue("  vless://u@h:1  ");
    expect(dialog.getByText("Server h:1 (vless) already exists")).toBeInTheDocument();

    host.on("add_server_manual", () => {
      stored = [server("new", { name: "New one" })];
      return stored[0];
    });
    fireEvent.click(dialog.getByRole("button", { name: "Add Server" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(rowNames()).toEqual(["New one"]);
    fireEvent.click(screen.getByRole("button", { name: "+ Add Server" }));
    expect(within(screen.getByRole("dialog")).getByRole("textbox")).toHaveValue("");
  });
});
