import type { ReactNode } from "react";

export interface ModalProps {
  title: string;
  onClose: () => void;
  /** Width class of the panel; 28 rem by default. */
  widthClass?: string;
  children?: ReactNode;
}

/**
 * A dialog panel over the whole window, dimmed behind; it closes only through
 * its own buttons (a click beside it and the keyboard do nothing).
 */
export function Modal({ title, onClose, widthClass = "max-w-[28rem]", children }: ModalProps) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={`flex max-h-full w-full ${widthClass} flex-col gap-4 overflow-y-auto rounded-3 border border-line bg-surface p-6 shadow-2`}
      >
        <div className="flex items-center justify-between gap-4">
          <h2 className="m-0 text-lg font-semibold">{title}</h2>
          <button type="button" aria-label="✕" className="text-fg-2 hover:text-fg" onClick={onClose}>
            ✕
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
