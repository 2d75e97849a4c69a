import { useTranslation } from "react-i18next";

import type { SessionStats } from "../../bridge/types";
import { Isolated } from "../../components/Isolated";
import { escapeControls } from "../../lib/escape";
import { formatBytes } from "../../lib/format";

/** Sessions listed under the totals, most recent first. */
export const SHOWN_SESSIONS = 5;

export interface StatsPanelProps {
  totalUpload: number;
  totalDownload: number;
  sessions: SessionStats[];
  onReset?: () => void;
}

export function StatsPanel({ totalUpload, totalDownload, sessions, onReset }: StatsPanelProps) {
  const { t } = useTranslation();
  const recent = sessions.slice(-SHOWN_SESSIONS).reverse();
  return (
    <section className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <h2 className="section-label">{t("stats.title")}</h2>
        {onReset && (
          <button type="button" className="b sm" onClick={onReset}>
            {t("stats.reset")}
          </button>
        )}
      </div>
      <div className="grid grid-cols-2 gap-3">
        <div className="stat-card">
          <div className="text-xs text-fg-2">{t("stats.totalUpload")}</div>
          <div className="font-mono" data-testid="total-upload">
            ↑ {formatBytes(totalUpload)}
          </div>
        </div>
        <div className="stat-card">
          <div className="text-xs text-fg-2">{t("stats.totalDownload")}</div>
          <div className="font-mono" data-testid="total-download">
            ↓ {formatBytes(totalDownload)}
          </div>
        </div>
      </div>
      {recent.length === 0 ? (
        <p className="m-0 text-xs text-fg-2">{t("stats.noSessions")}</p>
      ) : (
        <ul className="m-0 flex list-none flex-col gap-1 p-0 text-xs" data-testid="sessions">
          {recent.map((session, index) => (
            <li key={`${session.started_at}-${index}`} className="flex justify-between gap-3">
              {/* A line of the Logs screen: written by the escape rule, as its entries are. */}
              <Isolated className="max-w-[40%] truncate">{escapeControls(session.server_name)}</Isolated>
              <span className="font-mono text-fg-2">
                ↑ {formatBytes(session.upload)} / ↓ {formatBytes(session.download)}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
