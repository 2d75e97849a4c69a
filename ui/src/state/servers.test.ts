import { beforeEach, describe, expect, it } from "vitest";

import { deferred, server, subscription } from "../testing/fixtures";
import { installFakeHost } from "../testing/fakeHost";
import { resetStores } from "../testing/stores";
import { serversStore } from "./servers";
import { subscriptionsStore } from "./subscriptions";

const fail = (text: string) => () => {
  throw text;
};

describe("serversStore", () => {
  beforeEach(() => resetStores());

  it("sets loading while listing and replaces the list whole", async () => {
    const reply = deferred<unknown>();
    const host = installFakeHost({ list_servers: () => reply.promise });
    const pending = serversStore.getState().fetchServers();
    expect(serversStore.getState().loading).toBe(true);
    reply.resolve([server("a"), server("b")]);
    await pending;
    expect(serversStore.getState()).toMatchObject({ loading: false, error: null });
    expect(serversStore.getState().servers.map((s) => s.id)).toEqual(["a", "b"]);
    host.uninstall();
  });

  it("keeps the list on a failed listing, and after a change whose re-list fails", async () => {
    const host = installFakeHost({ list_servers: [server("a")], toggle_favorite: null });
    await serversStore.getState().fetchServers();
    host.on("list_servers", fail("reading servers.json: broken"));
    await serversStore.getState().toggleFavorite("a");
    expect(serversStore.getState().servers.map((s) => s.id)).toEqual(["a"]);
    expect(serversStore.getState().error).toBe("reading servers.json: broken");
    host.uninstall();
  });

  it("re-lists after a successful change and records a failed one without re-listing", async () => {
    const rows: { name: string; command: string; act: () => Promise<unknown>; args: unknown }[] = [
      { name: "delete", command: "delete_server", act: () => serversStore.getState().deleteServer("a"), args: { id: "a" } },
      {
        name: "favorite",
        command: "toggle_favorite",
        act: () => serversStore.getState().toggleFavorite("a"),
        args: { id: "a" },
      },
      {
        name: "reorder",
        command: "reorder_favorites",
        act: () => serversStore.getState().reorderFavorites(["b", "a"]),
        args: { ids: ["b", "a"] },
      },
    ];
    for (const row of rows) {
      resetStores();
      const host = installFakeHost({ list_servers: [server("b")], [row.command]: null });
      await row.act();
      expect(host.commands(row.command), row.name).toEqual([row.args]);
      expect(host.commands("list_servers"), row.name).toHaveLength(1);

      host.on(row.command, fail(`Server a not found`));
      await row.act();
      expect(serversStore.getState().error, row.name).toBe("Server a not found");
      expect(host.commands("list_servers"), row.name).toHaveLength(1);
      expect(serversStore.getState().loading, row.name).toBe(false);
      host.uninstall();
    }
  });

  it("tracks a single test in testingIds until it has finished, failed or not", async () => {
    const reply = deferred<unknown>();
    const host = installFakeHost({ ping_server: () => reply.promise, list_servers: [] });
    const pending = serversStore.getState().pingServer("a");
    expect([...serversStore.getState().testingIds]).toEqual(["a"]);
    reply.reject("timed out");
    await pending;
    expect(serversStore.getState().testingIds.size).toBe(0);
    expect(serversStore.getState().error).toBe("timed out");
    host.uninstall();
  });

  it("returns the results of the test of all servers, or an empty list when it fails", async () => {
    const results = [{ id: "a", latency: 12, error: null }];
    const host = installFakeHost({ test_all_servers: results, list_servers: [server("a", { ping: 12 })] });
    expect(await serversStore.getState().testAllServers()).toEqual(results);
    expect(serversStore.getState().servers[0].ping).toBe(12);
    host.on("test_all_servers", fail("busy"));
    expect(await serversStore.getState().testAllServers()).toEqual([]);
    expect(serversStore.getState()).toMatchObject({ testingAll: false, error: "busy" });
    host.uninstall();
  });

  it("passes a failed automatic choice on to its caller after recording it", async () => {
    const host = installFakeHost({ auto_select_server: fail("No servers available") });
    await expect(serversStore.getState().autoSelectServer()).rejects.toBe("No servers available");
    expect(serversStore.getState().error).toBe("No servers available");
    host.uninstall();
  });

  it("outside the host lists nothing without an error", async () => {
    await serversStore.getState().fetchServers();
    expect(serversStore.getState()).toMatchObject({ servers: [], error: null });
  });
});

describe("subscriptionsStore", () => {
  beforeEach(() => resetStores());

  it("re-lists only the subscriptions after a delete and keeps them when the delete fails", async () => {
    const host = installFakeHost({ list_subscriptions: [subscription("a")], delete_subscription: null });
    await subscriptionsStore.getState().deleteSubscription("a");
    expect(host.calls.map((c) => c.command)).toEqual(["delete_subscription", "list_subscriptions"]);
    host.on("delete_subscription", fail("Subscription a not found"));
    await subscriptionsStore.getState().deleteSubscription("a");
    expect(subscriptionsStore.getState()).toMatchObject({ error: "Subscription a not found", loading: false });
    expect(subscriptionsStore.getState().subscriptions).toHaveLength(1);
    host.uninstall();
  });
});
