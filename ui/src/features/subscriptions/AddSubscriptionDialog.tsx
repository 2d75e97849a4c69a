import { useId, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";

import { errorText } from "../../bridge/invoke";
import type { Subscription } from "../../bridge/types";
import { Button } from "../../components/Button";
import { useRefocus } from "../../components/focus";
import { Modal } from "../../components/Modal";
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
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The core's refusal is read out with the address field, where focus goes.
  const [urlField, refocus] = useRefocus<HTMLInputElement>();
  const errorId = useId();

  if (!open) return null;
  const blank = url.trim() === "";

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (blank || fetching) return;
    setFetching(true);
    setError(null);
    try {
      const trimmed = url.trim();
      const added = await addSubscription(trimmed, name.trim() || trimmed);
      onAdded(added);
      setUrl("");
      setName("");
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      refocus();
    } finally {
      setFetching(false);
    }
  };

  return (
    <Modal title={t("addSubscription.title")} onClose={onClose}>
      <form className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
        <TextField
          ref={urlField}
          label={t("addSubscription.url")}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? errorId : undefined}
          value={url}
          placeholder={t("addSubscription.urlPlaceholder")}
          error={error && blank ? t("addSubscription.urlRequired") : null}
          onChange={(e) => setUrl(e.target.value)}
        />
        <TextField
          label={t("addSubscription.nameOptional")}
          value={name}
          placeholder={t("addSubscription.namePlaceholder")}
          onChange={(e) => setName(e.target.value)}
        />
        {error && (
          <p id={errorId} className="m-0 text-sm text-danger">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="secondary" disabled={fetching} onClick={onClose}>
            {t("addSubscription.cancel")}
          </Button>
          <Button type="submit" disabled={blank && !fetching} inactive={fetching}>
            {fetching ? t("addSubscription.fetching") : t("addSubscription.add")}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
