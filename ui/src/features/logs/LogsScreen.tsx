import { useState } from "react";
import { useTranslation } from "react-i18next";

import { errorText, invokeCommand } from "../../bridge/invoke";
import { inactiveProps } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { translate } from "../../i18n";
import { connectionStore } from "../../state/connection";
import { notify } from "../../state/notifications";
import { LogList } from "./LogList";
import { StatsPanel } from "./StatsPanel";
import { NO_STATS, useLogsPolling } from "./useLogsPolling";

interface Pending {
  message: string;
  action: () => Promise<void>;
}

export function LogsScreen() {
  const { t } = useTranslation();
  const connected = connectionStore((s) => s.connectionState === "Connected");
  const { entries, setEntries, cumulative, setCumulative, running } = useLogsPolling(connected);
  const [diagnosing, setDiagnosing] = useState(false);
  const [pending, setPending] = useState<Pending | null>(null);

  const clearLogs = async () => {
    try {
      await invokeCommand("clear_logs");
      setEntries([]);
    } catch (error) {
      notify("error", errorText(error));
    }
  };

  const resetStats = async () => {
    try {
      await invokeCommand("reset_stats");
      setCumulative(NO_STATS);
    } catch (error) {
      notify("error", errorText(error));
    }
  };

  const runDiagnostics = async () => {
    setDiagnosing(true);
    try {
      const path = await invokeCommand("run_diagnostics", {}, "");
      if (path) notify("info", translate("logs.diagnosticsDone", { path }));
    } catch (error) {
      notify("error", translate("logs.diagnosticsError", { error: errorText(error) }));
    } finally {
      setDiagnosing(false);
    }
  };

  const confirm = () => {
    const action = pending?.action;
    setPending(null);
    void action?.();
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex items-center justify-between gap-4 border-b border-line pb-3">
        <h1 className="m-0 text-xl font-semibold">{t("logs.title")}</h1>
        <div className="flex gap-2">
          <button type="button" className="b" {...inactiveProps(diagnosing, () => void runDiagnostics())}>
            {diagnosing ? t("logs.diagnosticsRunning") : t("logs.diagnostics")}
          </button>
          <button type="button" className="b text-danger" onClick={() => setPending({ message: t("logs.clearConfirm"), action: clearLogs })}>
            {t("logs.clear")}
          </button>
        </div>
      </header>
      <LogList entries={entries} />
      <div className="border-t border-line pt-1">
        <StatsPanel
          totalUpload={cumulative.total_upload + running.upload}
          totalDownload={cumulative.total_download + running.download}
          sessions={cumulative.sessions}
          onReset={() => setPending({ message: t("stats.resetConfirm"), action: resetStats })}
        />
      </div>
      <ConfirmDialog
        open={pending !== null}
        message={pending?.message ?? ""}
        confirmLabel={t("logs.clear")}
        cancelLabel={t("logs.cancel")}
        onConfirm={confirm}
        onCancel={() => setPending(null)}
      />
    </div>
  );
}
