import { useId, useState, type FormEvent, type ReactNode } from "react";

import { errorText } from "../bridge/invoke";
import { Button } from "./Button";
import { useRefocus } from "./focus";
import { Modal } from "./Modal";

/**
 * The state of a dialog that adds one item: the last error, whether an add
 * is under way, and the field a refusal is read out with (focus goes there).
 */
export function useAddDialog<F extends HTMLElement>() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [field, refocus] = useRefocus<F>();
  const errorId = useId();

  const refuse = (text: string) => {
    setError(text);
    refocus();
  };

  /** Runs `add`, one at a time; its failure is refused with the field. */
  const run = async (add: () => Promise<void>) => {
    if (busy) return;
    setError(null);
    setBusy(true);
    try {
      await add();
    } catch (failure) {
      refuse(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  /** What a field the error concerns carries: invalid and described by it. */
  const describedByError = {
    "aria-invalid": error ? true : undefined,
    "aria-describedby": error ? errorId : undefined,
  } as const;

  return { error, busy, field, errorId, refuse, run, clearError: () => setError(null), describedByError };
}

export type AddDialogState = ReturnType<typeof useAddDialog>;

export interface AddDialogProps {
  title: string;
  dialog: Pick<AddDialogState, "error" | "busy" | "errorId">;
  onClose: () => void;
  onSubmit: () => void;
  cancelLabel: string;
  submitLabel: string;
  busyLabel: string;
  /** Cancel waits for an add under way. */
  cancelWaits?: boolean;
  /** The add cannot be sent yet (while no add is under way). */
  submitDisabled?: boolean;
  /** Gap class between the fields. */
  gapClass?: string;
  children: ReactNode;
}

/** The panel of an add dialog: its fields, the error under them, Cancel and the add button. */
export function AddDialog({
  title,
  dialog,
  onClose,
  onSubmit,
  cancelLabel,
  submitLabel,
  busyLabel,
  cancelWaits = false,
  submitDisabled = false,
  gapClass = "gap-3",
  children,
}: AddDialogProps) {
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit();
  };
  return (
    <Modal title={title} onClose={onClose}>
      <form className={`flex flex-col ${gapClass}`} onSubmit={submit}>
        {children}
        {dialog.error && (
          <p id={dialog.errorId} className="m-0 text-sm text-danger">
            {dialog.error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="secondary" disabled={cancelWaits && dialog.busy} onClick={onClose}>
            {cancelLabel}
          </Button>
          <Button type="submit" disabled={submitDisabled && !dialog.busy} inactive={dialog.busy}>
            {dialog.busy ? busyLabel : submitLabel}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
