import { useEffect, useState } from "react";
import { BrowserRouter, Route, Routes } from "react-router-dom";

import { invokeCommand, isDesktopHost, openExternal } from "../bridge/invoke";
import type { UpdateInfo } from "../bridge/types";
import { ToastList } from "../components/ToastList";
import { OnboardingWizard } from "../features/onboarding/OnboardingWizard";
import { useOnboardingGate } from "../features/onboarding/onboarding";
import { activeLanguage, changeLanguage } from "../i18n";
import { configStore } from "../state/config";
import { connectionStore } from "../state/connection";
import { serversStore } from "../state/servers";
import { trayStore } from "../state/tray";
import { AppLayout } from "./AppLayout";
import { BrowserBanner } from "./BrowserBanner";
import { EventBridge } from "./EventBridge";
import { startMemoryLog } from "./memoryLog";
import { ROUTES } from "./routes";
import { startSubscriptionRefresh } from "./subscriptionRefresh";
import { UpdateDialog } from "./UpdateDialog";

const EDITABLE = "input, textarea, [contenteditable=''], [contenteditable='true']";

/** The page's top level: background work for the page's life, and what to draw. */
export function AppRoot() {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const gate = useOnboardingGate();
  const language = configStore((s) => s.config.language);
  const tunMode = configStore((s) => s.config.tun_mode);
  const routingMode = configStore((s) => s.config.routing_mode);
  const refreshHours = configStore((s) => s.config.subscription_refresh_hours);
  const connectionState = connectionStore((s) => s.connectionState);
  const activeServer = connectionStore((s) => s.activeServer);
  const servers = serversStore((s) => s.servers);

  useEffect(() => {
    document.documentElement.classList.add("app");
    void configStore.getState().loadConfig();
  }, []);

  useEffect(() => {
    if (!isDesktopHost()) return;
    invokeCommand("check_for_updates").then(
      (info) => {
        if (info && typeof info === "object") setUpdate(info);
      },
      () => undefined,
    );
  }, []);

  // Declared before the tray refresh so that a new language is active when
  // the tray labels are looked up in the same commit.
  useEffect(() => {
    if (language && language !== activeLanguage()) changeLanguage(language);
  }, [language]);

  useEffect(() => {
    if (isDesktopHost()) void trayStore.getState().refreshTray();
  }, [connectionState, activeServer, tunMode, routingMode, language, servers]);

  useEffect(() => startSubscriptionRefresh(refreshHours), [refreshHours]);

  useEffect(() => startMemoryLog(), []);

  let content;
  if (gate === "undecided") {
    content = (
      <div className="flex h-full items-center justify-center">
        <div
          role="progressbar"
          aria-busy="true"
          className="h-8 w-8 animate-spin rounded-full border-2 border-[#3b82f6] border-t-transparent"
        />
      </div>
    );
  } else if (gate === "wizard") {
    content = <OnboardingWizard />;
  } else {
    content = (
      <MainInterface
        update={update}
        onDownload={(url) => {
          setUpdate(null);
          openExternal(url).catch(() => undefined);
        }}
        onDismiss={() => setUpdate(null)}
      />
    );
  }
  return <ToastList>{content}</ToastList>;
}

interface MainInterfaceProps {
  update: UpdateInfo | null;
  onDownload: (url: string) => void;
  onDismiss: () => void;
}

function MainInterface({ update, onDownload, onDismiss }: MainInterfaceProps) {
  useEffect(() => {
    const suppress = (event: MouseEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(EDITABLE)) event.preventDefault();
    };
    document.addEventListener("contextmenu", suppress);
    return () => document.removeEventListener("contextmenu", suppress);
  }, []);

  return (
    <>
      {!isDesktopHost() && <BrowserBanner />}
      <BrowserRouter>
        <EventBridge />
        <Routes>
          <Route element={<AppLayout />}>
            {ROUTES.map(({ path, screen: Screen }) => (
              <Route key={path} path={path} element={<Screen />} />
            ))}
          </Route>
        </Routes>
      </BrowserRouter>
      <UpdateDialog
        open={update !== null}
        currentVersion={update?.current_version}
        latestVersion={update?.latest_version}
        onDownload={() => update && onDownload(update.download_url)}
        onDismiss={onDismiss}
      />
    </>
  );
}
