import { useId } from "react";
import { useTranslation } from "react-i18next";

import type { ConnectionWord } from "../../bridge/types";
import { inactiveProps } from "../../components/Button";
import type { TextKey } from "../../i18n";
import { isTransitioning } from "./connectionWords";

export interface ConnectButtonProps {
  state: ConnectionWord;
  hasServer: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
  error: string | null;
}

function captionKey(state: ConnectionWord, error: string | null): TextKey {
  if (error) return "status.error";
  if (state === "Connected") return "connection.disconnect";
  if (state === "Connecting") return "connection.connecting";
  if (state === "Disconnecting") return "connection.disconnecting";
  return "connection.connect";
}

/**
 * The round power button with its caption, hint and error line. While it
 * cannot act it keeps focus, so the keyboard user stays on it through a
 * connect or a disconnect.
 */
export function ConnectButton({ state, hasServer, onConnect, onDisconnect, error }: ConnectButtonProps) {
  const { t } = useTranslation();
  const connected = state === "Connected";
  const transitioning = isTransitioning(state);
  const stateClass = connected ? " on" : transitioning ? " connecting" : "";
  const caption = t(captionKey(state, error));
  const idleWithoutServer = !hasServer && state === "Disconnected";
  const hintId = useId();

  const click = () => {
    if (connected) onDisconnect();
    else if (state === "Disconnected" && hasServer) onConnect();
  };

  return (
    <div className="connect-pill-wrap" style={{ marginTop: 28 }}>
      <div className={`power-wrap${stateClass}`}>
        <span className="ring" />
        <span className="pulse" />
        <span className="pulse" />
        <span className="pulse" />
        <span className="arc" />
        <button
          type="button"
          className={`connect-pill${stateClass}`}
          aria-label={caption}
          aria-describedby={idleWithoutServer ? hintId : undefined}
          {...inactiveProps(idleWithoutServer || transitioning, click)}
        >
          <svg className="power-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
            <path d="M12 2v10" />
            <path d="M5.5 7.5a8 8 0 1 0 13 0" />
          </svg>
        </button>
      </div>
      <div className={connected ? "connect-caption on" : "connect-caption"}>{caption}</div>
      {idleWithoutServer && (
        <div id={hintId} style={{ fontSize: 12, color: "var(--app-fg-3)" }}>
          {t("connection.selectServerFirst")}
        </div>
      )}
      {error && (
        <div role="alert" style={{ fontSize: 12, color: "var(--app-danger)", maxWidth: 360, textAlign: "center" }}>
          {error}
        </div>
      )}
    </div>
  );
}
