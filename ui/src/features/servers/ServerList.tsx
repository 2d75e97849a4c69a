import { useTranslation } from "react-i18next";

import type { Server } from "../../bridge/types";
import { groupLabel, groupServers, MANUAL_GROUP } from "../../lib/serverList";

export interface ServerListProps {
  visible: Server[];
  grouped: boolean;
  subscriptionNames: ReadonlyMap<string, string>;
  collapsed: ReadonlySet<string>;
  onToggleGroup: (key: string) => void;
  renderRow: (server: Server) => React.ReactNode;
}

/**
 * The visible servers, under collapsible group headers in the grouped view.
 * Headers and rows are siblings in both views, so a row stays mounted when a
 * search switches the view.
 */
export function ServerList({ visible, grouped, subscriptionNames, collapsed, onToggleGroup, renderRow }: ServerListProps) {
  const { t } = useTranslation();
  if (!grouped) return <>{visible.map(renderRow)}</>;
  return (
    <>
      {groupServers(visible).flatMap(({ key, servers }) => {
        const closed = collapsed.has(key);
        const header = (
          <button key={`group:${key}`} type="button" className="srv-group" aria-expanded={!closed} onClick={() => onToggleGroup(key)}>
            <span aria-hidden="true">{closed ? "▶" : "▼"}</span>
            <span>{key === MANUAL_GROUP ? t("servers.manual") : groupLabel(key, subscriptionNames)}</span>
            <span className="count">({servers.length})</span>
          </button>
        );
        return closed ? [header] : [header, ...servers.map(renderRow)];
      })}
    </>
  );
}
