import { useEffect } from "react";
import { useNavigate } from "react-router-dom";

import { isDesktopHost, listenEvent } from "../bridge/invoke";
import { translate } from "../i18n";
import { setNavigator } from "../state/navigation";
import { notify } from "../state/notifications";
import { trayStore } from "../state/tray";

/** Draws nothing: registers navigation and the page-wide event subscriptions. */
export function EventBridge() {
  const navigate = useNavigate();

  useEffect(() => {
    setNavigator((path) => void navigate(path));
    return () => setNavigator(null);
  }, [navigate]);

  useEffect(() => {
    if (!isDesktopHost()) return;
    let gone = false;
    const unlistens: (() => void)[] = [];
    const keep = (unlisten: (() => void) | null) => {
      if (!unlisten) return;
      if (gone) unlisten();
      else unlistens.push(unlisten);
    };
    void listenEvent("tray-action", (id) => void trayStore.getState().handleTrayAction(id)).then(keep);
    void listenEvent("subscription-truncated", ({ kept, dropped }) =>
      notify("warning", translate("subscriptions.truncated", { kept, dropped })),
    ).then(keep);
    void listenEvent("system-proxy-error", () => notify("error", translate("notifications.proxyError"))).then(keep);
    void listenEvent("tunnel-leak-detected", () => notify("warning", translate("notifications.tunnelLeak"))).then(keep);
    return () => {
      gone = true;
      unlistens.forEach((unlisten) => unlisten());
    };
  }, []);

  return null;
}
