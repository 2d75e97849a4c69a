import { memo, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { LogEntry } from "../../bridge/types";
import { VirtualList, type VirtualItem } from "../../components/VirtualList";
import { translateOr } from "../../i18n";
import { escapeControls } from "../../lib/escape";
import { formatLogTime } from "../../lib/format";

/** Distance from the end, in pixels, under which the list keeps following new reads. */
export const FOLLOW_SLACK_PX = 40;
/** The height of a one-line entry, assumed for an entry until it is drawn. */
export const LOG_ROW_HEIGHT = 24;

const LEVEL_CLASS: Record<string, string> = { info: "level-info", warning: "level-warn", error: "level-error" };

const LogRow = memo(
  function LogRow({ entry }: { entry: LogEntry }) {
    // One entry, one line: the texts are shown as the core's export writes them.
    return (
      <div className="log-row">
        <span className="log-ts">{escapeControls(formatLogTime(entry.timestamp))}</span>
        <span className={`log-level ${LEVEL_CLASS[entry.level] ?? "level-info"}`}>
          {escapeControls(translateOr(`logs.${entry.level}`, entry.level))}
        </span>
        <span className="log-msg">{escapeControls(entry.message)}</span>
      </div>
    );
  },
  // Every poll brings new objects; a row redraws only when its entry changed.
  (before, after) =>
    before.entry.timestamp === after.entry.timestamp &&
    before.entry.level === after.entry.level &&
    before.entry.message === after.entry.message,
);

/**
 * The log, newest first, kept scrolled to its end (the oldest entries) while
 * the user stays within FOLLOW_SLACK_PX of it. Only the entries in view are
 * drawn (the log holds up to 10,000); an entry that wraps takes its height.
 */
export function LogList({ entries }: { entries: LogEntry[] }) {
  const { t, i18n } = useTranslation();
  const list = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const language = i18n.language;
  const items = useMemo(
    () =>
      entries.map(
        (entry, index): VirtualItem => ({
          // Keyed by distance from the oldest entry, which new entries at the top do not change.
          key: `${language}-${entries.length - index}`,
          height: LOG_ROW_HEIGHT,
          render: () => <LogRow entry={entry} />,
        }),
      ),
    [entries, language],
  );

  const onScroll = () => {
    const element = list.current;
    if (element) setFollowing(element.scrollHeight - element.scrollTop - element.clientHeight < FOLLOW_SLACK_PX);
  };

  return (
    // Focusable, so that the arrow and page keys scroll it in every web view.
    <div
      ref={list}
      tabIndex={0}
      role="region"
      aria-label={t("logs.title")}
      className="min-h-0 flex-1 overflow-y-auto py-2 focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary"
      data-testid="log-list"
      data-following={following}
      onScroll={onScroll}
    >
      {entries.length === 0 ? (
        <p className="m-0 py-8 text-center text-fg-2">{t("logs.noLogs")}</p>
      ) : (
        <VirtualList items={items} scroller={list} measured pinnedToEnd={following} />
      )}
    </div>
  );
}
