import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router-dom";

import type { Server } from "../../bridge/types";
import { Isolated, ServerAddress } from "../../components/Isolated";
import { formatDuration } from "../../lib/format";
import { connectionStore } from "../../state/connection";
import { serversStore } from "../../state/servers";
import { ConnectButton } from "./ConnectButton";
import { isTransitioning } from "./connectionWords";
import { FavoritesList } from "./FavoritesList";
import { SpeedLine } from "./SpeedLine";
import { TrafficSparkline } from "./TrafficSparkline";
import { useSessionSeconds } from "./useSessionSeconds";

/** The latest listed record of `server`, so that name, status and latency are current. */
const latest = (servers: Server[], server: Server | null) =>
  server ? (servers.find((s) => s.id === server.id) ?? server) : null;

export function MainScreen() {
  const { t } = useTranslation();
  const state = connectionStore((s) => s.connectionState);
  const activeServer = connectionStore((s) => s.activeServer);
  const selectedServer = connectionStore((s) => s.selectedServer);
  const uploadBytes = connectionStore((s) => s.uploadBytes);
  const downloadBytes = connectionStore((s) => s.downloadBytes);
  const error = connectionStore((s) => s.error);
  const connectedAt = connectionStore((s) => s.connectedAt);
  const trafficHistory = connectionStore((s) => s.trafficHistory);
  const upstreamStatus = connectionStore((s) => s.upstreamStatus);
  const servers = serversStore((s) => s.servers);
  const elapsed = useSessionSeconds(connectedAt);

  useEffect(() => {
    void serversStore.getState().fetchServers();
  }, []);

  const connected = state === "Connected";
  const transitioning = isTransitioning(state);
  const shown = activeServer ? latest(servers, activeServer) : latest(servers, selectedServer);
  const favorites = servers.filter((s) => s.favorite);

  const connect = () => {
    if (!transitioning && shown) void connectionStore.getState().connect(shown.id);
  };
  const disconnect = () => {
    if (!transitioning) void connectionStore.getState().disconnect();
  };
  const choose = (server: Server) => {
    const connection = connectionStore.getState();
    connection.setSelectedServer(server);
    void (connected ? connection.switchServer(server.id) : connection.connect(server.id));
  };

  return (
    <div className="mx-auto flex w-full max-w-[560px] flex-col items-center">
      <h1 className="sr-only">{t("nav.main")}</h1>
      <ConnectButton state={state} hasServer={shown !== null} onConnect={connect} onDisconnect={disconnect} error={error} />
      {connected && upstreamStatus === "down" && (
        <div
          role="alert"
          className="flex flex-col items-center text-center"
          style={{
            marginTop: 12,
            padding: "10px 14px 12px",
            background: "rgba(220, 80, 80, 0.12)",
            border: "1px solid rgba(220, 80, 80, 0.45)",
            borderRadius: 8,
            color: "#e8a0a0",
            fontSize: 13,
            maxWidth: 420,
            lineHeight: 1.4,
            gap: 6,
          }}
        >
          <span>{t("main.upstreamDown.message")}</span>
          <Link to="/servers" style={{ display: "inline-block", padding: "4px 12px", fontSize: 12, color: "inherit" }}>
            {t("main.upstreamDown.cta")}
          </Link>
        </div>
      )}
      {shown && (
        <div className="connect-meta mt-3">
          <Isolated className="connect-server-name">{shown.name}</Isolated>
          <ServerAddress className="connect-server-addr" address={shown.address} port={shown.port} />
        </div>
      )}
      {connected && (
        <div className="mt-3 flex flex-col items-center gap-1">
          <SpeedLine upload={uploadBytes} download={downloadBytes} />
          <span className="connect-server-addr" style={{ marginTop: 4 }}>
            {t("main.session", { duration: formatDuration(elapsed) })}
          </span>
          <TrafficSparkline samples={trafficHistory} />
        </div>
      )}
      {favorites.length > 0 && (
        <section className="mt-6 w-full">
          <h2 className="section-label">{t("main.favorites")}</h2>
          <FavoritesList
            favorites={favorites}
            shownId={shown?.id ?? null}
            connected={connected}
            transitioning={transitioning}
            onChoose={choose}
            onReorder={(ids) => void serversStore.getState().reorderFavorites(ids)}
          />
        </section>
      )}
    </div>
  );
}
