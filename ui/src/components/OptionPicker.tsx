import { useEffect, useRef, useState } from "react";

export interface PickerOption {
  value: string;
  label: string;
}

export interface OptionPickerProps {
  value: string;
  onChange: (value: string) => void;
  /** Entries in order; empty entries are skipped. */
  options: (PickerOption | null | undefined | false)[];
  className?: string;
}

/** The drop-down chooser used in place of the browser's select control. */
export function OptionPicker({ value, onChange, options, className = "" }: OptionPickerProps) {
  const [open, setOpen] = useState(false);
  const outer = useRef<HTMLDivElement>(null);
  const entries = options.filter((o): o is PickerOption => Boolean(o));
  const shown = entries.find((o) => o.value === value)?.label ?? value;

  useEffect(() => {
    if (!open) return;
    const close = (event: MouseEvent) => {
      if (!outer.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);

  return (
    <div ref={outer} className={`relative ${className}`.trim()}>
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        className={
          "flex w-full items-center justify-between rounded-2 border border-line bg-surface px-3 py-1.5 " +
          "text-left text-sm text-fg focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary"
        }
        onClick={() => setOpen(!open)}
      >
        <span className="truncate">{shown}</span>
        <span className="ml-2 text-[10px] text-fg-2">▼</span>
      </button>
      {open && (
        <div
          role="listbox"
          className={
            "absolute left-0 right-0 top-full z-50 mt-1 max-h-[15rem] overflow-y-auto overflow-x-hidden " +
            "rounded-2 border border-line bg-surface shadow-2"
          }
        >
          {entries.map((option) => (
            <button
              key={option.value}
              type="button"
              role="option"
              aria-selected={option.value === value}
              className={
                "block w-full px-3 py-1.5 text-left text-sm " +
                (option.value === value ? "bg-primary-soft text-primary" : "text-fg-1 hover:bg-surface-hover")
              }
              onClick={() => {
                onChange(option.value);
                setOpen(false);
              }}
            >
              {option.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
