import { memo, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";

import type { Server } from "../../bridge/types";

export interface ServerRowProps {
  server: Server;
  onTest: (id: string) => void;
  onSelect: (server: Server) => void;
  onFavorite?: (id: string) => void;
  onDelete?: (server: Server) => void;
  testing?: boolean;
  isSelected?: boolean;
  isConnected?: boolean;
  isTransitioning?: boolean;
}

// A row has no action of its own: every click ends at the control it hit.
const only = (action: () => void) => (event: MouseEvent) => {
  event.stopPropagation();
  action();
};

/** One server line: favourite star, status, name, protocol, address, latency and actions. */
export const ServerRow = memo(function ServerRow({
  server,
  onTest,
  onSelect,
  onFavorite,
  onDelete,
  testing = false,
  isSelected = false,
  isConnected = false,
  isTransitioning = false,
}: ServerRowProps) {
  const { t } = useTranslation();
  return (
    <div className="srv" data-server-id={server.id}>
      <span className="grip">⠿</span>
      {onFavorite ? (
        <button
          type="button"
          className={server.favorite ? "star on" : "star"}
          title={server.favorite ? t("servers.unfavorite") : t("servers.favorite")}
          aria-label={server.favorite ? t("servers.unfavorite") : t("servers.favorite")}
          onClick={only(() => onFavorite(server.id))}
        >
          {server.favorite ? "★" : "☆"}
        </button>
      ) : (
        <span />
      )}
      <span className="name flex items-center gap-2">
        <span className={`dot shrink-0 ${server.status}`} />
        <span className="truncate">{server.name}</span>
        <span className={`proto ${server.protocol}`}>{server.protocol}</span>
        <span className="addr truncate font-normal">
          {server.address}:{server.port}
        </span>
      </span>
      <span />
      <span className="ping">{typeof server.ping === "number" ? `${server.ping}ms` : "—"}</span>
      <span className="actions">
        <button type="button" className="b sm" disabled={testing} onClick={only(() => onTest(server.id))}>
          {testing ? "…" : t("servers.test")}
        </button>
        {isSelected ? (
          <button type="button" className="b primary sm" disabled>
            {t("servers.chosen")}
          </button>
        ) : (
          <button
            type="button"
            className="b blue sm"
            disabled={server.status === "unavailable" || isTransitioning}
            title={isTransitioning ? t("connection.connecting") : undefined}
            onClick={only(() => onSelect(server))}
          >
            {isConnected ? t("main.switchServer") : t("main.connect")}
          </button>
        )}
        {onDelete && (
          <button type="button" className="b sm" title={t("servers.delete")} aria-label={t("servers.delete")} onClick={only(() => onDelete(server))}>
            ✕
          </button>
        )}
      </span>
    </div>
  );
});
