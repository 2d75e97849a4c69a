import { useState } from "react";
import { useTranslation } from "react-i18next";

import type { Subscription } from "../../bridge/types";
import { AddDialog, useAddDialog } from "../../components/AddDialog";
import { addSubscription } from "./addSubscription";
import { TextField } from "./TextField";

export interface AddSubscriptionDialogProps {
  open: boolean;
  onClose: () => void;
  onAdded: (subscription: Subscription) => void;
}

/**
 * Adds a subscription by address, fetching it at once. Stays mounted while
 * closed, so what was typed and the last error are kept for the next opening.
 */
export function AddSubscriptionDialog({ open, onClose, onAdded }: AddSubscriptionDialogProps) {
  const { t } = useTranslation();
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const dialog = useAddDialog<HTMLInputElement>();

  if (!open) return null;
  const blank = url.trim() === "";

  const submit = () => {
    if (blank || dialog.busy) return;
    void dialog.run(async () => {
      const trimmed = url.trim();
      const added = await addSubscription(trimmed, name.trim() || trimmed);
      onAdded(added);
      setUrl("");
      setName("");
      onClose();
    });
  };

  return (
    <AddDialog
      title={t("addSubscription.title")}
      dialog={dialog}
      onClose={onClose}
      onSubmit={submit}
      cancelLabel={t("addSubscription.cancel")}
      submitLabel={t("addSubscription.add")}
      busyLabel={t("addSubscription.fetching")}
      cancelWaits
      submitDisabled={blank}
      gapClass="gap-4"
    >
      <TextField
        ref={dialog.field}
        label={t("addSubscription.url")}
        {...dialog.describedByError}
        value={url}
        placeholder={t("addSubscription.urlPlaceholder")}
        error={dialog.error && blank ? t("addSubscription.urlRequired") : null}
        onChange={(e) => setUrl(e.target.value)}
      />
      <TextField
        label={t("addSubscription.nameOptional")}
        value={name}
        placeholder={t("addSubscription.namePlaceholder")}
        onChange={(e) => setName(e.target.value)}
      />
    </AddDialog>
  );
}
