import { memo, type MouseEvent } from "react";

import type { Server } from "../../bridge/types";
import { inactiveProps } from "../../components/Button";
import { Isolated, ServerAddress } from "../../components/Isolated";
import { translate } from "../../i18n";

/** The row's texts, looked up once per list rather than once per row. */
export interface ServerRowLabels {
  test: string;
  chosen: string;
  connect: string;
  switchServer: string;
  connecting: string;
  favorite: string;
  unfavorite: string;
  delete: string;
  /** A control's name: its action and the server it acts on. */
  named: (action: string, server: string) => string;
}

/** The row texts in the active language. */
export function serverRowLabels(): ServerRowLabels {
  return {
    test: translate("servers.test"),
    chosen: translate("servers.chosen"),
    connect: translate("main.connect"),
    switchServer: translate("main.switchServer"),
    connecting: translate("connection.connecting"),
    favorite: translate("servers.favorite"),
    unfavorite: translate("servers.unfavorite"),
    delete: translate("servers.delete"),
    named: (action, server) => translate("labels.named", { action, name: server }),
  };
}

export interface ServerRowProps {
  server: Server;
  labels: ServerRowLabels;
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

// A re-read list brings new records; a row redraws only when what it shows changed.
const sameRow = (before: ServerRowProps, after: ServerRowProps) =>
  (Object.keys(after) as (keyof ServerRowProps)[]).every((key) =>
    key === "server"
      ? (Object.keys(after.server) as (keyof Server)[]).every((field) => before.server[field] === after.server[field])
      : before[key] === after[key],
  );

/**
 * One server line: favourite star, status, name, protocol, address, latency
 * and actions, each named with the server. A button unavailable for the
 * moment keeps focus, so Test and Connect leave the keyboard user in place.
 */
export const ServerRow = memo(function ServerRow({
  server,
  labels,
  onTest,
  onSelect,
  onFavorite,
  onDelete,
  testing = false,
  isSelected = false,
  isConnected = false,
  isTransitioning = false,
}: ServerRowProps) {
  return (
    // Every row is 40 px high (the class's height): the windowed list counts on it.
    <div className="srv" data-server-id={server.id}>
      <span className="grip" aria-hidden="true">
        ⠿
      </span>
      {onFavorite ? (
        <button
          type="button"
          className={server.favorite ? "star on" : "star"}
          title={server.favorite ? labels.unfavorite : labels.favorite}
          aria-label={labels.named(server.favorite ? labels.unfavorite : labels.favorite, server.name)}
          onClick={only(() => onFavorite(server.id))}
        >
          {server.favorite ? "★" : "☆"}
        </button>
      ) : (
        <span />
      )}
      <span className="name flex items-center gap-2">
        <span className={`dot shrink-0 ${server.status}`} />
        <Isolated className="truncate">{server.name}</Isolated>
        <span className={`proto ${server.protocol}`}>{server.protocol}</span>
        <ServerAddress className="addr truncate font-normal" address={server.address} port={server.port} />
      </span>
      <span />
      <span className="ping">{typeof server.ping === "number" ? `${server.ping}ms` : "—"}</span>
      <span className="actions">
        <button
          type="button"
          className="b sm"
          data-action="test"
          aria-label={labels.named(labels.test, server.name)}
          {...inactiveProps(testing, only(() => onTest(server.id)))}
        >
          {testing ? "…" : labels.test}
        </button>
        {isSelected ? (
          <button type="button" className="b primary sm" data-action="connect" aria-label={labels.named(labels.chosen, server.name)} aria-disabled>
            {labels.chosen}
          </button>
        ) : (
          <button
            type="button"
            className="b blue sm"
            data-action="connect"
            aria-label={labels.named(isConnected ? labels.switchServer : labels.connect, server.name)}
            title={isTransitioning ? labels.connecting : undefined}
            {...inactiveProps(server.status === "unavailable" || isTransitioning, only(() => onSelect(server)))}
          >
            {isConnected ? labels.switchServer : labels.connect}
          </button>
        )}
        {onDelete && (
          <button
            type="button"
            className="b sm"
            data-action="delete"
            title={labels.delete}
            aria-label={labels.named(labels.delete, server.name)}
            onClick={only(() => onDelete(server))}
          >
            <span aria-hidden="true">✕</span>
          </button>
        )}
      </span>
    </div>
  );
}, sameRow);
