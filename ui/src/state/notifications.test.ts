import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetStores } from "../testing/stores";
import { notificationsStore } from "./notifications";

const add = (severity: "info" | "warning" | "error", message: string) =>
  notificationsStore.getState().addNotification({ severity, message });
const shown = () => notificationsStore.getState().notifications;

describe("notificationsStore", () => {
  beforeEach(() => {
    resetStores();
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it("numbers ids by page clock and a sequence that also counts dropped duplicates", () => {
    add("info", "a");
    add("info", "a");
    add("info", "b");
    const ids = shown().map((n) => n.id);
    expect(ids).toHaveLength(2);
    const [first, second] = ids.map((id) => id.match(/^notif-(\d+)-(\d+)$/));
    expect(first?.[1]).toBe("1700000000000");
    expect(Number(second?.[2]) - Number(first?.[2])).toBe(2);
  });

  it("drops a duplicate of message and severity, but not the same message at another severity", () => {
    add("warning", "proxy failed");
    add("warning", "proxy failed");
    add("error", "proxy failed");
    expect(shown().map((n) => n.severity)).toEqual(["warning", "error"]);
  });

  it("keeps the last five, the sixth pushing out the oldest", () => {
    for (const message of ["1", "2", "3", "4", "5", "6"]) add("info", message);
    expect(shown().map((n) => n.message)).toEqual(["2", "3", "4", "5", "6"]);
  });

  it("removes by id and replaces the list whole", () => {
    add("info", "a");
    add("info", "b");
    const before = shown();
    notificationsStore.getState().removeNotification(before[0].id);
    expect(shown().map((n) => n.message)).toEqual(["b"]);
    expect(shown()).not.toBe(before);
    add("info", "a");
    expect(shown().map((n) => n.message)).toEqual(["b", "a"]);
  });
});
