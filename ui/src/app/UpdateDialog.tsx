import { CloudDownload } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Button } from "../components/Button";
import { useDialogFocus } from "../components/focus";

export interface UpdateDialogProps {
  open: boolean;
  currentVersion?: string;
  latestVersion?: string;
  onDownload: () => void;
  onDismiss: () => void;
}

export function UpdateDialog({ open, ...rest }: UpdateDialogProps) {
  return open ? <UpdatePanel {...rest} /> : null;
}

// Focus starts on Later, which changes nothing.
function UpdatePanel({ currentVersion, latestVersion, onDownload, onDismiss }: Omit<UpdateDialogProps, "open">) {
  const { t } = useTranslation();
  const panel = useDialogFocus<HTMLDivElement>();
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        className="flex w-full max-w-sm flex-col gap-4 rounded-3 border border-line bg-surface p-6 shadow-2"
      >
        <div className="flex items-center gap-3">
          <span className="flex h-10 w-10 items-center justify-center rounded-full bg-primary-soft text-primary">
            <CloudDownload size={20} aria-hidden="true" />
          </span>
          <h2 id="update-title" className="m-0 text-lg font-semibold">
            {t("update.title")}
          </h2>
        </div>
        <p className="m-0 text-sm text-fg-1">
          {t("update.message", { latestVersion: latestVersion ?? "", currentVersion: currentVersion ?? "" })}
        </p>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={onDismiss}>
            {t("update.later")}
          </Button>
          <Button variant="primary" onClick={onDownload}>
            {t("update.download")}
          </Button>
        </div>
      </div>
    </div>
  );
}
