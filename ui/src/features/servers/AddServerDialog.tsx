import { useId, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";

import { errorText, invokeCommand } from "../../bridge/invoke";
import type { Server } from "../../bridge/types";
import { Button } from "../../components/Button";
import { useRefocus } from "../../components/focus";
import { Modal } from "../../components/Modal";

/**
 * The link prefixes the dialog sends on, one for each scheme the core reads;
 * anything else is refused before the core sees it.
 */
export const LINK_PREFIXES = ["vless://", "vmess://", "trojan://", "ss://", "tuic://", "hysteria2://", "hy2://"];

export interface AddServerDialogProps {
  open: boolean;
  onClose: () => void;
  onAdded: (server: Server) => void;
}

/**
 * Adds one server from a pasted share link. Stays mounted while closed, so
 * the typed link and the last error are there again at the next opening.
 */
export function AddServerDialog({ open, onClose, onAdded }: AddServerDialogProps) {
  const { t } = useTranslation();
  const [link, setLink] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  // A refusal is read out with the field it concerns, where focus goes.
  const [field, refocus] = useRefocus<HTMLTextAreaElement>();
  const errorId = useId();

  if (!open) return null;

  const refuse = (text: string) => {
    setError(text);
    refocus();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (adding) return;
    setError(null);
    const trimmed = link.trim();
    if (!LINK_PREFIXES.some((prefix) => trimmed.startsWith(prefix))) {
      refuse(t("addServer.invalidLink"));
      return;
    }
    setAdding(true);
    try {
      const server = await invokeCommand("add_server_manual", { vlessLink: trimmed });
      setLink("");
      onAdded(server);
      onClose();
    } catch (failure) {
      refuse(errorText(failure));
    } finally {
      setAdding(false);
    }
  };

  return (
    <Modal title={t("addServer.title")} onClose={onClose}>
      <form className="flex flex-col gap-3" onSubmit={(e) => void submit(e)}>
        <label htmlFor="server-link" className="text-sm text-fg-1">
          {t("addServer.vlessLink")}
        </label>
        <textarea
          ref={field}
          id="server-link"
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? errorId : undefined}
          rows={3}
          value={link}
          placeholder={t("addServer.placeholder")}
          onChange={(e) => setLink(e.target.value)}
          className={
            "resize-none rounded-2 border border-line bg-surface px-3 py-2 font-mono text-sm text-fg " +
            "placeholder:text-fg-3 focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary"
          }
        />
        {error && (
          <p id={errorId} className="m-0 text-sm text-danger">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={onClose}>
            {t("addServer.cancel")}
          </Button>
          <Button type="submit" inactive={adding}>
            {adding ? t("addServer.adding") : t("addServer.add")}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
