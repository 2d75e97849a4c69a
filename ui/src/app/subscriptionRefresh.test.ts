import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { deferred, subscription } from "../testing/fixtures";
import { installFakeHost, settle, type FakeHost } from "../testing/fakeHost";
import { resetStores } from "../testing/stores";
import { isDue, REFRESH_CHECK_MS, REFRESH_CONCURRENCY, startSubscriptionRefresh } from "./subscriptionRefresh";

const HOUR = 3_600_000;
const NOW = Date.parse("2026-03-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("isDue", () => {
  it("counts a subscription due from one period after its update, or when never fetched", () => {
    const rows = [
      { name: "exactly one period", last: ago(4 * HOUR), due: true },
      { name: "just under", last: ago(4 * HOUR - 1), due: false },
      { name: "never fetched", last: "", due: true },
      { name: "unreadable time", last: "yesterday-ish", due: true },
      { name: "in the future", last: ago(-HOUR), due: false },
    ];
    for (const row of rows) expect(isDue(subscription("a", { last_updated: row.last }), 4 * HOUR, NOW), row.name).toBe(row.due);
  });
});

describe("startSubscriptionRefresh", () => {
  let host: FakeHost;
  let stored: ReturnType<typeof subscription>[];

  beforeEach(() => {
    resetStores();
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    stored = [];
    host = installFakeHost({
      list_subscriptions: () => stored,
      fetch_subscription: ({ id }) => {
        stored = stored.map((s) => (s.id === id ? { ...s, last_updated: new Date(Date.now()).toISOString() } : s));
        return [];
      },
      list_servers: [],
    });
  });
  afterEach(() => {
    host.uninstall();
    vi.useRealTimers();
  });

  const fetched = () => host.commands("fetch_subscription").map((a) => a.id);

  it("does nothing at 0 hours and outside the host", async () => {
    stored = [subscription("a")];
    const stop = startSubscriptionRefresh(0);
    await vi.advanceTimersByTimeAsync(48 * HOUR);
    expect(host.calls).toEqual([]);
    stop();
    host.uninstall();
    startSubscriptionRefresh(4)();
    await vi.advanceTimersByTimeAsync(HOUR);
  });

  it("lists first, then fetches only what is due, and re-reads the servers once", async () => {
    stored = [
      subscription("old", { last_updated: ago(5 * HOUR) }),
      subscription("fresh", { last_updated: ago(HOUR) }),
      subscription("never"),
    ];
    const stop = startSubscriptionRefresh(4);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.calls.map((c) => c.command)).toEqual([
      "list_subscriptions",
      "fetch_subscription",
      "fetch_subscription",
      "list_servers",
      "list_subscriptions",
    ]);
    expect(fetched()).toEqual(["old", "never"]);
    stop();
  });

  it("checks every hour, so a subscription is fetched within an hour of falling due", async () => {
    stored = [subscription("a", { last_updated: ago(HOUR) })];
    const stop = startSubscriptionRefresh(4);
    await vi.advanceTimersByTimeAsync(2 * REFRESH_CHECK_MS);
    expect(fetched()).toEqual([]);
    await vi.advanceTimersByTimeAsync(REFRESH_CHECK_MS);
    expect(fetched()).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(3 * REFRESH_CHECK_MS);
    expect(fetched()).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(REFRESH_CHECK_MS);
    expect(fetched()).toEqual(["a", "a"]);
    stop();
    await vi.advanceTimersByTimeAsync(10 * HOUR);
    expect(fetched()).toEqual(["a", "a"]);
  });

  it("keeps at most a few downloads under way and ignores their failures", async () => {
    stored = ["a", "b", "c", "d", "e"].map((id) => subscription(id));
    const replies = new Map<string, ReturnType<typeof deferred>>();
    host.on("fetch_subscription", ({ id }) => {
      const reply = deferred();
      replies.set(id as string, reply);
      return reply.promise;
    });
    const stop = startSubscriptionRefresh(1);
    await settle(20);
    expect(replies.size).toBe(REFRESH_CONCURRENCY);
    replies.get("a")!.reject("HTTP 503");
    await settle(20);
    expect(replies.size).toBe(REFRESH_CONCURRENCY + 1);
    for (const id of ["b", "c", "d"]) replies.get(id)!.resolve([]);
    await settle(20);
    expect(host.commands("list_servers")).toEqual([]);
    replies.get("e")!.resolve([]);
    await settle(20);
    expect(host.commands("list_servers")).toHaveLength(1);
    stop();
  });

  it("skips a check whose listing failed", async () => {
    host.on("list_subscriptions", () => {
      throw "reading subscriptions.json: broken";
    });
    const stop = startSubscriptionRefresh(2);
    await vi.advanceTimersByTimeAsync(0);
    expect(fetched()).toEqual([]);
    stop();
  });
});
