import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { Server } from "../../bridge/types";
import { inactiveProps } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { neighbours, useFocusSuccessor } from "../../components/focus";
import { Isolated, ServerAddress } from "../../components/Isolated";
import { groupIds, groupLabel, isGroupedView, visibleServers, type SortKey } from "../../lib/serverList";
import { connectionStore } from "../../state/connection";
import { notify } from "../../state/notifications";
import { serversStore } from "../../state/servers";
import { subscriptionsStore } from "../../state/subscriptions";
import { translate, translateNaming } from "../../i18n";
import { subscriptionLabel } from "../../lib/url";
import { isTransitioning } from "../main/connectionWords";
import { AddServerDialog } from "./AddServerDialog";
import { ServerList } from "./ServerList";
import { ServerRow, serverRowLabels } from "./ServerRow";
import { ServersToolbar } from "./ServersToolbar";

interface PendingDelete {
  message: string;
  server: Server;
  /** Whether the server was the selected one when the question was asked. */
  wasSelected: boolean;
  /** The control that asked, which has focus again once the question closes. */
  opener: Element | null;
}

/** The control `action` (its data-action) of the row of server `id` in `list`. */
function rowControl(list: HTMLElement | null, id: string, action: string): HTMLElement | null {
  const row = [...(list?.querySelectorAll<HTMLElement>(".srv") ?? [])].find((r) => r.dataset.serverId === id);
  return row?.querySelector<HTMLElement>(`[data-action="${action}"]`) ?? null;
}

export function ServersScreen() {
  const { t, i18n } = useTranslation();
  const servers = serversStore((s) => s.servers);
  const loading = serversStore((s) => s.loading);
  const error = serversStore((s) => s.error);
  const testingIds = serversStore((s) => s.testingIds);
  const testingAll = serversStore((s) => s.testingAll);
  const subscriptions = subscriptionsStore((s) => s.subscriptions);
  const state = connectionStore((s) => s.connectionState);
  const selectedServer = connectionStore((s) => s.selectedServer);
  const connectionError = connectionStore((s) => s.error);
  const activeServer = connectionStore((s) => s.activeServer);

  const [search, setSearch] = useState("");
  const [group, setGroup] = useState("all");
  const [sortKey, setSortKey] = useState<SortKey>("ping");
  const [ascending, setAscending] = useState(true);
  const [addOpen, setAddOpen] = useState(false);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [pendingDelete, setPendingDelete] = useState<PendingDelete | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const keepFocus = useFocusSuccessor();

  // Until this screen's own read of the core's list is in, the list is marked
  // busy: what it shows is the list as it was when the screen was last left.
  const [listed, setListed] = useState(false);
  useEffect(() => {
    let mounted = true;
    void serversStore
      .getState()
      .fetchServers()
      .then(() => mounted && setListed(true));
    void subscriptionsStore.getState().fetchSubscriptions();
    return () => {
      mounted = false;
    };
  }, []);

  const subscriptionNames = useMemo(() => new Map(subscriptions.map((s) => [s.id, subscriptionLabel(s)])), [subscriptions]);
  const groupOptions = useMemo(
    () => groupIds(servers).map((id) => ({ value: id, label: groupLabel(id, subscriptionNames) })),
    [servers, subscriptionNames],
  );
  const visible = useMemo(
    () => visibleServers(servers, { search, group, sortKey, ascending }),
    [servers, search, group, sortKey, ascending],
  );
  const grouped = isGroupedView({ search, group });
  // Looked up again when the language changes.
  const labels = useMemo(serverRowLabels, [i18n.language]);
  const connected = state === "Connected";
  const transitioning = isTransitioning(state);

  const sortBy = (key: SortKey) => {
    if (key === sortKey) setAscending(!ascending);
    else {
      setSortKey(key);
      setAscending(true);
    }
  };

  const testAll = async () => {
    await serversStore.getState().testAllServers();
    setSortKey("ping");
    setAscending(true);
    notify("info", translate("servers.pingComplete"));
  };

  const autoSelect = async () => {
    try {
      const chosen = await serversStore.getState().autoSelectServer();
      connectionStore.getState().setSelectedServer(chosen);
    } catch {
      // The store shows the core's text in the error box.
    }
  };

  const choose = useCallback((server: Server) => {
    const connection = connectionStore.getState();
    if (isTransitioning(connection.connectionState)) return;
    connection.setSelectedServer(server);
    const attempt = connection.connectionState === "Connected" ? connection.switchServer(server.id) : connection.connect(server.id);
    // The refusal shows here, where the user acted, as well as on Main.
    void attempt.then((done) => {
      const failure = connectionStore.getState().error;
      if (!done && failure) notify("error", failure);
    });
  }, []);

  const askDelete = useCallback((server: Server) => {
    setPendingDelete({
      message: translateNaming("servers.deleteConfirm", { name: server.name }),
      server,
      wasSelected: connectionStore.getState().selectedServer?.id === server.id,
      opener: document.activeElement,
    });
  }, []);

  const confirmDelete = async () => {
    if (!pendingDelete) return;
    const { server, wasSelected, opener } = pendingDelete;
    // Once the row is gone, focus goes to the next row's Delete, else the previous one's.
    const around = neighbours(visible.map((s) => s.id), server.id);
    keepFocus(opener, () => [...around.map((id) => rowControl(list.current, id, "delete")), addButton.current]);
    setPendingDelete(null);
    await serversStore.getState().deleteServer(server.id);
    if (wasSelected) connectionStore.getState().setSelectedServer(null);
  };

  const onTest = useCallback((id: string) => void serversStore.getState().pingServer(id), []);
  const onFavorite = useCallback((id: string) => void serversStore.getState().toggleFavorite(id), []);
  const toggleGroup = useCallback(
    (key: string) =>
      setCollapsed((before) => {
        const next = new Set(before);
        if (!next.delete(key)) next.add(key);
        return next;
      }),
    [],
  );

  const renderRow = (server: Server) => (
    <ServerRow
      key={server.id}
      server={server}
      labels={labels}
      onTest={onTest}
      onSelect={choose}
      onFavorite={onFavorite}
      onDelete={askDelete}
      testing={testingIds.has(server.id)}
      // After a failed connect or switch the chosen row offers the attempt again.
      isSelected={selectedServer?.id === server.id && (connectionError === null || activeServer?.id === server.id)}
      isConnected={connected}
      isTransitioning={transitioning}
    />
  );

  let body;
  if (loading && servers.length === 0) body = <p className="m-0 p-4 text-center text-fg-2">{t("servers.loading")}</p>;
  else if (!loading && visible.length === 0)
    body = <p className="m-0 p-4 text-center text-fg-2">{servers.length === 0 ? t("servers.empty") : t("servers.noMatch")}</p>;
  else
    body = (
      <ServerList
        visible={visible}
        grouped={grouped}
        subscriptionNames={subscriptionNames}
        collapsed={collapsed}
        onToggleGroup={toggleGroup}
        renderRow={renderRow}
        scroller={list}
      />
    );

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex items-center justify-between gap-4 pb-3">
        <h1 className="m-0 text-xl font-semibold">{t("servers.title")}</h1>
        <div className="flex gap-2">
          <button type="button" className="b" {...inactiveProps(testingAll, () => void testAll())}>
            {testingAll ? t("servers.testing") : t("servers.testAll")}
          </button>
          <button type="button" className="b primary" onClick={() => void autoSelect()}>
            {t("servers.autoSelect")}
          </button>
          <button ref={addButton} type="button" className="b blue" onClick={() => setAddOpen(true)}>
            {t("servers.addServer")}
          </button>
        </div>
      </header>
      {selectedServer && (
        <div className="sel-banner">
          <span>{t("servers.selected")}</span>
          <b>
            <Isolated>{selectedServer.name}</Isolated>
          </b>
          <span className="addr">
            (<ServerAddress address={selectedServer.address} port={selectedServer.port} />)
          </span>
          <button
            type="button"
            className="sel-close"
            aria-label={t("labels.clearSelection")}
            onClick={(event) => {
              keepFocus(event.currentTarget, () => [searchBox.current]);
              connectionStore.getState().setSelectedServer(null);
            }}
          >
            <span aria-hidden="true">✕</span>
          </button>
        </div>
      )}
      <ServersToolbar
        searchRef={searchBox}
        search={search}
        onSearch={setSearch}
        group={group}
        groups={groupOptions}
        onGroup={setGroup}
        sortKey={sortKey}
        ascending={ascending}
        onSort={sortBy}
      />
      <div ref={list} className="min-h-0 flex-1 overflow-y-auto py-2" data-testid="server-list" aria-busy={!listed}>
        {body}
      </div>
      {/* A failure shows under the list, where it moves no row the user may be about to click. */}
      <div className="flex items-start justify-between gap-3 border-t border-line pt-2 text-sm text-fg-2">
        <span className="shrink-0">{t("servers.count", { filtered: visible.length, total: servers.length })}</span>
        {error && (
          <span role="alert" className="min-w-0 rounded-2 border border-danger bg-danger-soft px-2 py-0.5 text-danger [overflow-wrap:anywhere]">
            {error}
          </span>
        )}
      </div>
      <AddServerDialog open={addOpen} onClose={() => setAddOpen(false)} onAdded={() => void serversStore.getState().fetchServers()} />
      <ConfirmDialog
        open={pendingDelete !== null}
        message={pendingDelete?.message ?? ""}
        confirmLabel={t("servers.delete")}
        cancelLabel={t("addServer.cancel")}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </div>
  );
}
