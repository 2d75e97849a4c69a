import { useRef } from "react";
import { useTranslation } from "react-i18next";

import type { Server } from "../../bridge/types";
import { inactiveProps } from "../../components/Button";
import { Isolated } from "../../components/Isolated";
import { useFavoriteDrag } from "./useFavoriteDrag";

export interface FavoritesListProps {
  favorites: Server[];
  shownId: string | null;
  connected: boolean;
  transitioning: boolean;
  onChoose: (server: Server) => void;
  onReorder: (ids: string[]) => void;
}

/**
 * The favourite servers, each connectable in one click, reordered by the
 * grip; a button keeps focus while it cannot act, as the row's does.
 */
export function FavoritesList({ favorites, shownId, connected, transitioning, onChoose, onReorder }: FavoritesListProps) {
  const { t } = useTranslation();
  const named = (action: string, name: string) => t("labels.named", { action, name });
  const list = useRef<HTMLDivElement>(null);
  const drag = useFavoriteDrag(
    list,
    favorites.map((s) => s.id),
    onReorder,
  );

  return (
    <div ref={list} className="flex w-full flex-col" {...drag.listHandlers}>
      {favorites.map((server, index) => {
        const isDragged = drag.dragged === index;
        const isTarget = drag.dragged !== null && drag.target === index && !isDragged;
        return (
          <div
            key={server.id}
            className="srv"
            data-server-id={server.id}
            style={{
              opacity: isDragged ? 0.4 : 1,
              transform: isDragged ? "scale(0.97)" : undefined,
              background: isTarget ? "var(--app-primary-soft)" : undefined,
              transition: "opacity 0.15s, transform 0.15s, background-color 0.15s",
            }}
          >
            <span className="grip" aria-hidden="true" style={{ touchAction: "none" }} onPointerDown={(e) => drag.startDrag(index, e)}>
              ⠿
            </span>
            <span className={`dot ${server.status}`} />
            <Isolated className="name">{server.name}</Isolated>
            <span />
            <span className="ping">{typeof server.ping === "number" ? `${server.ping}ms` : "—"}</span>
            <span />
            {server.id === shownId ? (
              <button type="button" className="b primary sm" aria-label={named(t("main.chosen"), server.name)} aria-disabled>
                {t("main.chosen")}
              </button>
            ) : (
              <button
                type="button"
                className="b blue sm"
                aria-label={named(connected ? t("main.switchServer") : t("main.connect"), server.name)}
                {...inactiveProps(server.status === "unavailable" || transitioning, () => onChoose(server))}
              >
                {connected ? t("main.switchServer") : t("main.connect")}
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
