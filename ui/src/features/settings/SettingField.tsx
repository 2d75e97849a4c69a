import { useEffect, useId, useRef, useState } from "react";

/** How long the user may stop typing before the field saves what it holds. */
export const COMMIT_PAUSE_MS = 1500;

export interface SettingFieldProps {
  label: string;
  /** The stored value, shown whenever the user is not editing. */
  stored: string;
  className?: string;
  inputMode?: "numeric" | "text";
  /** Why `text` cannot be saved, or null when it can. */
  problem: (text: string) => string | null;
  /** Saves `text`; resolves true once it is stored. */
  onCommit: (text: string) => Promise<boolean>;
}

/**
 * A one-line setting that keeps what the user types until it is committed
 * (Enter, leaving the field, or a pause in typing); only then is it checked
 * and saved. A text that cannot be saved stays, with its reason under it.
 */
export function SettingField({ label, stored, className, inputMode, problem, onCommit }: SettingFieldProps) {
  // The text being edited; null while the field shows the stored value.
  const [draft, setDraft] = useState<string | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  const latest = useRef<string | null>(null);
  const pause = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const reasonId = useId();

  useEffect(() => () => clearTimeout(pause.current), []);

  const edit = (text: string | null) => {
    latest.current = text;
    setDraft(text);
  };

  const commit = () => {
    clearTimeout(pause.current);
    const text = latest.current;
    if (text === null) return;
    const why = problem(text);
    setReason(why);
    if (why !== null) return;
    if (text === stored) {
      edit(null);
      return;
    }
    void onCommit(text).then((saved) => {
      // Typing went on during the save: that text is the user's now.
      if (saved && latest.current === text) edit(null);
    });
  };

  return (
    <span className="flex flex-col items-end gap-1">
      <input
        className={className}
        inputMode={inputMode}
        aria-label={label}
        aria-invalid={reason !== null}
        aria-describedby={reason !== null ? reasonId : undefined}
        value={draft ?? stored}
        onChange={(event) => {
          edit(event.target.value);
          clearTimeout(pause.current);
          pause.current = setTimeout(commit, COMMIT_PAUSE_MS);
        }}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === "Enter") commit();
        }}
      />
      {reason !== null && (
        <span id={reasonId} className="max-w-64 text-right text-xs text-danger">
          {reason}
        </span>
      )}
    </span>
  );
}
