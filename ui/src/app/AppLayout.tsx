import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, Outlet } from "react-router-dom";

import { ToastDock } from "../components/ToastList";
import { configStore } from "../state/config";
import { connectionStore } from "../state/connection";
import { serversStore } from "../state/servers";
import { BrandMark } from "./BrandMark";
import { ROUTES } from "./routes";
import { StatusBar } from "./StatusBar";
import { followTheme } from "./theme";

/** Sidebar (with the toasts at its foot), status bar and the current screen. */
export function AppLayout() {
  const { t } = useTranslation();
  const theme = configStore((s) => s.config.theme);
  const lastServerId = configStore((s) => s.config.last_server_id);
  const configLoaded = configStore((s) => s.loaded);
  const selectedServer = connectionStore((s) => s.selectedServer);
  const servers = serversStore((s) => s.servers);

  useEffect(() => followTheme(theme), [theme]);

  useEffect(() => {
    void connectionStore.getState().fetchState();
    void connectionStore.getState().initListener();
    void serversStore.getState().fetchServers();
  }, []);

  // Brings back the stored choice once the servers are known. Without one (a
  // first run, or the stored server deleted) the first server is offered, once.
  const offered = useRef(false);
  useEffect(() => {
    if (!configLoaded || selectedServer || servers.length === 0) return;
    const stored = lastServerId ? servers.find((s) => s.id === lastServerId) : undefined;
    if (stored) connectionStore.getState().setSelectedServer(stored);
    else if (!offered.current) connectionStore.getState().setSelectedServer(servers[0]);
    offered.current = true;
  }, [configLoaded, lastServerId, selectedServer, servers]);

  return (
    <div className="app-shell">
      <aside className="app-sidebar">
        <div className="app-brand">
          <BrandMark />
          <span>{t("app.name")}</span>
        </div>
        <nav className="flex flex-col gap-1">
          {ROUTES.map(({ path, labelKey, icon: Icon }) => (
            <NavLink key={path} to={path} end={path === "/"} className={({ isActive }) => (isActive ? "nav-item active" : "nav-item")}>
              <Icon size={15} />
              <span>{t(labelKey)}</span>
            </NavLink>
          ))}
        </nav>
        <ToastDock />
      </aside>
      <div className="app-main">
        <StatusBar />
        <main className="app-page">
          <Outlet />
        </main>
      </div>
    </div>
  );
}
