import { useId } from "react";

import { Button } from "./Button";
import { useDialogFocus } from "./focus";

export interface ConfirmDialogProps {
  open: boolean;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/** The yes/no question before something is destroyed; the caller closes it. */
export function ConfirmDialog({ open, ...rest }: ConfirmDialogProps) {
  return open ? <ConfirmPanel {...rest} /> : null;
}

// Named by its question; focus starts on the answer that destroys nothing.
function ConfirmPanel({ message, confirmLabel, cancelLabel, onConfirm, onCancel }: Omit<ConfirmDialogProps, "open">) {
  const messageId = useId();
  const panel = useDialogFocus<HTMLDivElement>();
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={messageId}
        className="flex w-full max-w-sm flex-col gap-4 rounded-3 bg-surface p-6 shadow-2"
      >
        <p id={messageId} className="m-0 text-sm">
          {message}
        </p>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" data-autofocus onClick={onCancel}>
            {cancelLabel}
          </Button>
          <Button variant="danger" onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </div>
      </div>
    </div>
  );
}
