import { useEffect, useState } from "react";

import { invokeCommand } from "../../bridge/invoke";
import type { LogEntry, StatsData, TrafficStats } from "../../bridge/types";

/** How often the log and the statistics are read again. */
export const POLL_MS = 3000;

export const NO_STATS: StatsData = { total_upload: 0, total_download: 0, sessions: [] };
export const NO_TRAFFIC: TrafficStats = { upload: 0, download: 0 };

/**
 * The activity log and the traffic statistics, read at once and then every
 * POLL_MS; a change of `connected` starts the cycle again. While connected the
 * running connection's totals are read with the statistics. A failed read
 * keeps what is shown.
 */
export function useLogsPolling(connected: boolean) {
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [cumulative, setCumulative] = useState<StatsData>(NO_STATS);
  const [running, setRunning] = useState<TrafficStats>(NO_TRAFFIC);

  useEffect(() => {
    let live = true;
    const readLogs = async () => {
      try {
        const logs = await invokeCommand("get_logs", {}, []);
        if (live) setEntries(logs);
      } catch {
        // The next poll tries again.
      }
    };
    const readStats = async () => {
      let stats: StatsData;
      try {
        stats = await invokeCommand("get_cumulative_stats", {}, NO_STATS);
      } catch {
        return;
      }
      let traffic = NO_TRAFFIC;
      if (connected) traffic = await invokeCommand("get_traffic_stats").catch(() => NO_TRAFFIC);
      if (!live) return;
      setRunning(traffic);
      setCumulative(stats);
    };
    const read = () => {
      void readLogs();
      void readStats();
    };
    read();
    const timer = setInterval(read, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [connected]);

  return { entries, setEntries, cumulative, setCumulative, running };
}
