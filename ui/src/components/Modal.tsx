import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { useDialogFocus } from "./focus";

export interface ModalProps {
  title: string;
  onClose: () => void;
  /** Width class of the panel; 28 rem by default. */
  widthClass?: string;
  children?: ReactNode;
}

/**
 * A dialog panel over the whole window, dimmed behind; it closes only through
 * its own buttons (a click beside it and the keyboard do nothing). Focus goes
 * to its first field when it opens and back to the opener when it closes.
 */
export function Modal({ title, onClose, widthClass = "max-w-[28rem]", children }: ModalProps) {
  const { t } = useTranslation();
  const titleId = useId();
  const panel = useDialogFocus<HTMLDivElement>();
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`flex max-h-full w-full ${widthClass} flex-col gap-4 overflow-y-auto rounded-3 border border-line bg-surface p-6 shadow-2`}
      >
        <div className="flex items-center justify-between gap-4">
          <h2 id={titleId} className="m-0 text-lg font-semibold">
            {title}
          </h2>
          <button type="button" data-dialog-close aria-label={t("labels.close")} className="text-fg-2 hover:text-fg" onClick={onClose}>
            <span aria-hidden="true">✕</span>
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
