import { useMemo, type RefObject } from "react";
import { useTranslation } from "react-i18next";

import type { Server } from "../../bridge/types";
import { Isolated } from "../../components/Isolated";
import { VirtualList, type VirtualItem } from "../../components/VirtualList";
import { groupLabel, groupServers, MANUAL_GROUP } from "../../lib/serverList";

/** A row's height; the row's own style gives it the same. */
export const ROW_HEIGHT = 40;
/** A group header's height with its margins (10 px above, 18 px line, 4 px below). */
export const GROUP_HEIGHT = 32;

export interface ServerListProps {
  visible: Server[];
  grouped: boolean;
  subscriptionNames: ReadonlyMap<string, string>;
  collapsed: ReadonlySet<string>;
  onToggleGroup: (key: string) => void;
  renderRow: (server: Server) => React.ReactNode;
  /** The element that scrolls the list. */
  scroller: RefObject<HTMLElement | null>;
}

/**
 * The visible servers, under collapsible group headers in the grouped view.
 * Only the entries in view are drawn. Headers and rows are siblings in both
 * views, keyed alike, so a row stays mounted when a search switches the view.
 */
export function ServerList({ visible, grouped, subscriptionNames, collapsed, onToggleGroup, renderRow, scroller }: ServerListProps) {
  const { t } = useTranslation();
  const items = useMemo(() => {
    const row = (server: Server): VirtualItem => ({ key: server.id, height: ROW_HEIGHT, render: () => renderRow(server) });
    if (!grouped) return visible.map(row);
    return groupServers(visible).flatMap(({ key, servers }): VirtualItem[] => {
      const closed = collapsed.has(key);
      const header: VirtualItem = {
        key: `group:${key}`,
        height: GROUP_HEIGHT,
        render: () => (
          <button type="button" className="srv-group" aria-expanded={!closed} onClick={() => onToggleGroup(key)}>
            <span aria-hidden="true">{closed ? "▶" : "▼"}</span>
            <Isolated>{key === MANUAL_GROUP ? t("servers.manual") : groupLabel(key, subscriptionNames)}</Isolated>
            <span className="count">({servers.length})</span>
          </button>
        ),
      };
      return closed ? [header] : [header, ...servers.map(row)];
    });
  }, [visible, grouped, subscriptionNames, collapsed, onToggleGroup, renderRow, t]);
  return <VirtualList items={items} scroller={scroller} />;
}
