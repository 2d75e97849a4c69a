// The Servers screen's list: search, group filter, sort, and the groups of
// the grouped view.

import type { Server } from "../bridge/types";
import { displayHost } from "./host";

export type SortKey = "name" | "ping" | "status";

/** The group filter's value for servers added by hand. */
export const MANUAL_FILTER = "manual";
/** The group key of the servers added by hand in the grouped view. */
export const MANUAL_GROUP = "__manual__";

export interface ListView {
  search: string;
  /** "all", MANUAL_FILTER or a subscription id. */
  group: string;
  sortKey: SortKey;
  ascending: boolean;
}

export interface ServerGroup {
  /** A subscription id, or MANUAL_GROUP. */
  key: string;
  servers: Server[];
}

const isManual = (server: Server) => !server.subscription_id;

const latency = (server: Server) => (typeof server.ping === "number" ? server.ping : Infinity);

const COMPARE: Record<SortKey, (a: Server, b: Server) => number> = {
  name: (a, b) => a.name.localeCompare(b.name),
  // Two unmeasured servers (Infinity - Infinity) compare equal.
  ping: (a, b) => latency(a) - latency(b) || 0,
  status: (a, b) => a.status.localeCompare(b.status),
};

/** True when the view shows groups: no search and no group filter. */
export function isGroupedView(view: Pick<ListView, "search" | "group">): boolean {
  return view.search.trim() === "" && view.group === "all";
}

/**
 * The servers to show, in order. The search matches names and addresses
 * case-insensitively as typed (a search of only blanks matches everything);
 * the sort is stable and counts an unmeasured latency as infinite.
 */
export function visibleServers(servers: readonly Server[], view: ListView): Server[] {
  let list = [...servers];
  if (view.search.trim() !== "") {
    const needle = view.search.toLowerCase();
    list = list.filter((s) => s.name.toLowerCase().includes(needle) || displayHost(s.address).toLowerCase().includes(needle));
  }
  if (view.group === MANUAL_FILTER) list = list.filter(isManual);
  else if (view.group !== "all") list = list.filter((s) => s.subscription_id === view.group);
  const compare = COMPARE[view.sortKey];
  return list.sort(view.ascending ? compare : (a, b) => -compare(a, b) || 0);
}

/** The distinct subscription ids of `servers`, in order of first appearance. */
export function groupIds(servers: readonly Server[]): string[] {
  return [...new Set(servers.flatMap((s) => (s.subscription_id ? [s.subscription_id] : [])))];
}

/**
 * The visible servers by subscription, groups ordered by their first server
 * in the visible list, then the servers added by hand.
 */
export function groupServers(visible: readonly Server[]): ServerGroup[] {
  const groups = new Map<string, Server[]>();
  const manual: Server[] = [];
  for (const server of visible) {
    if (isManual(server)) {
      manual.push(server);
      continue;
    }
    const id = server.subscription_id as string;
    const members = groups.get(id);
    if (members) members.push(server);
    else groups.set(id, [server]);
  }
  const result = [...groups].map(([key, servers]) => ({ key, servers }));
  if (manual.length > 0) result.push({ key: MANUAL_GROUP, servers: manual });
  return result;
}

/** A subscription group's label: its name, or the first 8 characters of its id. */
export function groupLabel(id: string, names: ReadonlyMap<string, string>): string {
  return names.get(id) ?? id.slice(0, 8);
}
