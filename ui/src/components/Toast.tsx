import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { Severity } from "../state/notifications";

/** How long a toast stays, by severity, before it slides out. */
export const TOAST_LIFETIME_MS: Record<string, number> = { info: 5000, warning: 10000, error: 10000 };
/** The slide in and out. */
export const TOAST_SLIDE_MS = 300;

const DOT: Record<string, string> = { info: "bg-primary", warning: "bg-warn", error: "bg-danger" };

export interface ToastProps {
  id: string;
  severity: Severity | string;
  message: string;
  actionLabel?: string;
  onAction?: () => void;
  onDismiss: () => void;
}

/** One notification; an error is announced at once, the others when the reader is idle. */
export function Toast({ severity, message, actionLabel, onAction, onDismiss }: ToastProps) {
  const { t } = useTranslation();
  const [visible, setVisible] = useState(false);
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;
  const leaving = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The lifetime is set once, by the severity the toast was first drawn with.
  const lifetimeMs = useRef(TOAST_LIFETIME_MS[severity] ?? TOAST_LIFETIME_MS.info);

  const leave = useCallback(() => {
    if (leaving.current) return;
    setVisible(false);
    leaving.current = setTimeout(() => dismissRef.current(), TOAST_SLIDE_MS);
  }, []);

  useEffect(() => {
    const frame = requestAnimationFrame(() => setVisible(true));
    const lifetime = setTimeout(leave, lifetimeMs.current);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(lifetime);
      if (leaving.current) clearTimeout(leaving.current);
    };
  }, [leave]);

  return (
    <div
      role="status"
      aria-live={severity === "error" ? "assertive" : "polite"}
      className={
        "flex items-center gap-2.5 rounded-2 border border-line bg-surface-2 px-3 py-2 text-sm shadow-2 " +
        "transition-all duration-300 ease-in-out " +
        // In from the start edge, the side of the sidebar whose foot holds the toasts.
        (visible ? "translate-x-0 opacity-100" : "-translate-x-full opacity-0 rtl:translate-x-full")
      }
    >
      <span aria-hidden="true" className={`h-[7px] w-[7px] shrink-0 rounded-full ring-[3px] ring-primary-soft ${DOT[severity] ?? DOT.info}`} />
      {/* A long unbroken text (a digest) breaks anywhere rather than run past the window. */}
      <span className="min-w-0 flex-1 [overflow-wrap:anywhere]">{message}</span>
      {actionLabel && onAction && (
        <button type="button" className="text-xs font-bold underline hover:no-underline" onClick={onAction}>
          {actionLabel}
        </button>
      )}
      <button
        type="button"
        data-toast-dismiss
        aria-label={t("labels.dismiss")}
        className="text-lg leading-none opacity-70 hover:opacity-100"
        onClick={leave}
      >
        <span aria-hidden="true">×</span>
      </button>
    </div>
  );
}
