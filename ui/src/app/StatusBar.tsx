import { Monitor, Moon, Sun } from "lucide-react";
import { useTranslation } from "react-i18next";

import type { TextKey } from "../i18n";
import { configStore, saveConfigChange } from "../state/config";
import { connectionStore } from "../state/connection";
import { notify } from "../state/notifications";
import { nextTheme } from "./theme";

export function StatusIndicator() {
  const { t } = useTranslation();
  const state = connectionStore((s) => s.connectionState);
  const [dot, key]: [string, TextKey] =
    state === "Connected"
      ? ["status-dot on", "status.connected"]
      : state === "Connecting" || state === "Disconnecting"
        ? ["status-dot warn", "status.connecting"]
        : ["status-dot", "status.disconnected"];
  return (
    // The state is read out when it changes.
    <div className="status-conn" aria-live="polite" aria-atomic="true">
      <span className={dot} aria-hidden="true" />
      <span>{t(key)}</span>
    </div>
  );
}

/** Cycles the theme setting; the layout follows the saved value. */
export function ThemeToggle() {
  const theme = configStore((s) => s.config.theme);
  const Icon = theme === "light" ? Sun : theme === "dark" ? Moon : Monitor;
  const toggle = async () => {
    if (!(await saveConfigChange({ theme: nextTheme(theme) }))) {
      notify("error", configStore.getState().error ?? "");
    }
  };
  return (
    <button type="button" className="theme-toggle" title={`Theme: ${theme}`} aria-label={`Theme: ${theme}`} onClick={toggle}>
      <Icon size={15} />
    </button>
  );
}

export function StatusBar() {
  return (
    <header className="app-statusbar">
      <StatusIndicator />
      <ThemeToggle />
    </header>
  );
}
