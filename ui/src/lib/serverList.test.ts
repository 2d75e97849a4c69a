import { describe, expect, it } from "vitest";

import { server } from "../testing/fixtures";
import { groupIds, groupLabel, groupServers, isGroupedView, MANUAL_GROUP, visibleServers, type ListView } from "./serverList";

const servers = [
  server("a", { name: "Berlin", address: "de.example.net", ping: 80, subscription_id: "sub-one" }),
  server("b", { name: "amsterdam", address: "nl.example.net", ping: null, status: "unavailable" }),
  server("c", { name: "Cairo", address: "eg.example.org", ping: 20, subscription_id: "sub-two-long-id" }),
  server("d", { name: "Dublin Fast", address: "ie.example.net", ping: null, subscription_id: "sub-one" }),
  server("e", { name: "Espoo", address: "fi.example.org", ping: 80, subscription_id: "" }),
];
const view = (change: Partial<ListView> = {}): ListView => ({ search: "", group: "all", sortKey: "ping", ascending: true, ...change });
const ids = (list: { id: string }[]) => list.map((s) => s.id).join("");

describe("visibleServers", () => {
  it("searches names and addresses as typed, ignoring case; blanks alone match all", () => {
    const rows: { search: string; shown: string }[] = [
      { search: "", shown: "caebd" },
      { search: "   ", shown: "caebd" },
      { search: "AMSTER", shown: "b" },
      { search: "example.org", shown: "ce" },
      { search: " fast", shown: "d" },
      { search: " berlin", shown: "" },
      { search: "zzz", shown: "" },
    ];
    for (const row of rows) expect(ids(visibleServers(servers, view({ search: row.search }))), JSON.stringify(row.search)).toBe(row.shown);
  });

  it("filters by group: all, servers added by hand (no or empty id), or one subscription", () => {
    const rows: { group: string; shown: string }[] = [
      { group: "all", shown: "caebd" },
      { group: "manual", shown: "eb" },
      { group: "sub-one", shown: "ad" },
      { group: "gone", shown: "" },
    ];
    for (const row of rows) expect(ids(visibleServers(servers, view({ group: row.group }))), row.group).toBe(row.shown);
  });

  it("sorts stably by each key in both directions, unmeasured latencies counting as infinite", () => {
    const rows: { key: ListView["sortKey"]; ascending: boolean; shown: string }[] = [
      { key: "ping", ascending: true, shown: "caebd" },
      { key: "ping", ascending: false, shown: "bdaec" },
      { key: "name", ascending: true, shown: "bacde" },
      { key: "name", ascending: false, shown: "edcab" },
      { key: "status", ascending: true, shown: "acdeb" },
      { key: "status", ascending: false, shown: "bacde" },
    ];
    for (const row of rows) {
      const shown = ids(visibleServers(servers, view({ sortKey: row.key, ascending: row.ascending })));
      expect(shown, `${row.key} ${row.ascending ? "up" : "down"}`).toBe(row.shown);
    }
  });

  it("combines search, filter and sort and leaves the store's list untouched", () => {
    const before = ids(servers);
    expect(ids(visibleServers(servers, view({ search: ".NET", group: "sub-one", sortKey: "name", ascending: false })))).toBe("da");
    expect(ids(servers)).toBe(before);
  });
});

describe("groups", () => {
  it("orders groups by their first visible server and puts the hand-added servers last", () => {
    const groups = groupServers(visibleServers(servers, view()));
    expect(groups.map((g) => [g.key, ids(g.servers)])).toEqual([
      ["sub-two-long-id", "c"],
      ["sub-one", "ad"],
      [MANUAL_GROUP, "eb"],
    ]);
    expect(groupServers([])).toEqual([]);
  });

  it("lists group ids by first appearance and labels a missing subscription by its id's start", () => {
    expect(groupIds(servers)).toEqual(["sub-one", "sub-two-long-id"]);
    const names = new Map([["sub-one", "Work feed"]]);
    expect(groupLabel("sub-one", names)).toBe("Work feed");
    expect(groupLabel("sub-two-long-id", names)).toBe("sub-two-");
  });

  it("is the grouped view only without a search and with all groups", () => {
    expect(isGroupedView({ search: "  ", group: "all" })).toBe(true);
    expect(isGroupedView({ search: "x", group: "all" })).toBe(false);
    expect(isGroupedView({ search: "", group: "manual" })).toBe(false);
  });
});
