import { useState } from "react";
import { useTranslation } from "react-i18next";

import { invokeCommand } from "../../bridge/invoke";
import type { Server } from "../../bridge/types";
import { AddDialog, useAddDialog } from "../../components/AddDialog";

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
  const dialog = useAddDialog<HTMLTextAreaElement>();

  if (!open) return null;

  const submit = () => {
    if (dialog.busy) return;
    dialog.clearError();
    const trimmed = link.trim();
    if (!LINK_PREFIXES.some((prefix) => trimmed.startsWith(prefix))) {
      dialog.refuse(t("addServer.invalidLink"));
      return;
    }
    void dialog.run(async () => {
      const server = await invokeCommand("add_server_manual", { vlessLink: trimmed });
      setLink("");
      onAdded(server);
      onClose();
    });
  };

  return (
    <AddDialog
      title={t("addServer.title")}
      dialog={dialog}
      onClose={onClose}
      onSubmit={submit}
      cancelLabel={t("addServer.cancel")}
      submitLabel={t("addServer.add")}
      busyLabel={t("addServer.adding")}
    >
      <label htmlFor="server-link" className="text-sm text-fg-1">
        {t("addServer.vlessLink")}
      </label>
      <textarea
        ref={dialog.field}
        id="server-link"
        {...dialog.describedByError}
        rows={3}
        value={link}
        placeholder={t("addServer.placeholder")}
        onChange={(e) => setLink(e.target.value)}
        className={
          "resize-none rounded-2 border border-line bg-surface px-3 py-2 font-mono text-sm text-fg " +
          "placeholder:text-fg-3 focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary"
        }
      />
    </AddDialog>
  );
}
