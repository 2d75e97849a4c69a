import { createContext, useContext, useEffect, useId, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";

import { Isolated } from "./Isolated";

export interface PickerOption {
  value: string;
  label: string;
}

/** The id of the visible label of the row a picker sits in, which names the picker. */
export const FieldLabelContext = createContext<string | undefined>(undefined);

export interface OptionPickerProps {
  value: string;
  onChange: (value: string) => void;
  /** Entries in order; empty entries are skipped. */
  options: (PickerOption | null | undefined | false)[];
  className?: string;
  /** The id of the visible text that names the picker; the row's label by default. */
  labelId?: string;
  /** The picker's name where no visible text names it. */
  label?: string;
}

/** Where a key moves focus from entry `at` of `count`, `page` of them in view at once. */
const STEPS: Record<string, (at: number, count: number, page: number) => number> = {
  ArrowDown: (at, count) => Math.min(count - 1, at + 1),
  ArrowUp: (at) => Math.max(0, at - 1),
  // A view further, so that the focused entry (brought into view) stays in sight.
  PageDown: (at, count, page) => Math.min(count - 1, at + Math.max(1, page - 1)),
  PageUp: (at, _count, page) => Math.max(0, at - Math.max(1, page - 1)),
  Home: () => 0,
  End: (_at, count) => count - 1,
};

/**
 * The drop-down chooser used in place of the browser's select control. It is
 * named by its label and announces the chosen entry; opening it puts focus on
 * the chosen entry, the arrow and page keys move between entries, and a pick
 * gives focus back to the button.
 */
/** The list's greatest height (its max-h-[15rem] at the 16 px root size) with its gap. */
const LIST_ROOM_PX = 15 * 16 + 4;

export function OptionPicker({ value, onChange, options, className = "", labelId, label }: OptionPickerProps) {
  const [open, setOpen] = useState(false);
  // The list opens upwards where the window has no room for it below the button.
  const [upwards, setUpwards] = useState(false);
  const outer = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const valueId = useId();
  const ownLabelId = useId();
  const rowLabelId = useContext(FieldLabelContext);
  const nameId = labelId ?? rowLabelId ?? (label ? ownLabelId : undefined);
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

  useEffect(() => {
    if (!open) return;
    const items = [...(list.current?.querySelectorAll<HTMLElement>("[role=option]") ?? [])];
    (items.find((item) => item.getAttribute("aria-selected") === "true") ?? items[0])?.focus();
  }, [open]);

  const pick = (picked: string) => {
    onChange(picked);
    setOpen(false);
    trigger.current?.focus();
  };

  const move = (event: KeyboardEvent) => {
    const step = STEPS[event.key];
    const items = [...(list.current?.querySelectorAll<HTMLElement>("[role=option]") ?? [])];
    if (!step || items.length === 0) return;
    event.preventDefault();
    const page = Math.floor((list.current?.clientHeight ?? 0) / (items[0].offsetHeight || 1));
    items[step(items.indexOf(document.activeElement as HTMLElement), items.length, page)]?.focus();
  };

  // The list closes once focus has moved to another control, as it does for a
  // press outside. Focus going nowhere is left to the press: where a pressed
  // button takes no focus, the entry under the pointer would otherwise be
  // gone before its click.
  const leave = (event: FocusEvent) => {
    const next = event.relatedTarget as Node | null;
    if (open && next && !outer.current?.contains(next)) setOpen(false);
  };

  return (
    <div ref={outer} className={`relative ${className}`.trim()} onBlur={leave}>
      {nameId === ownLabelId && (
        <span id={ownLabelId} hidden>
          {label}
        </span>
      )}
      <button
        ref={trigger}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={nameId ? `${nameId} ${valueId}` : undefined}
        className={
          "flex w-full items-center justify-between rounded-2 border border-line bg-surface px-3 py-1.5 " +
          "text-start text-sm text-fg focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary"
        }
        onClick={() => {
          if (!open) {
            const box = trigger.current?.getBoundingClientRect();
            const below = box ? window.innerHeight - box.bottom : LIST_ROOM_PX;
            setUpwards(box !== undefined && below < LIST_ROOM_PX && box.top > below);
          }
          setOpen(!open);
        }}
      >
        <Isolated id={valueId} className="truncate">
          {shown}
        </Isolated>
        <span aria-hidden="true" className="ms-2 text-[10px] text-fg-2">
          ▼
        </span>
      </button>
      {open && (
        <div
          ref={list}
          role="listbox"
          aria-labelledby={nameId}
          className={
            "absolute inset-x-0 z-50 max-h-[15rem] overflow-y-auto overflow-x-hidden " +
            "rounded-2 border border-line bg-surface shadow-2 " +
            (upwards ? "bottom-full mb-1" : "top-full mt-1")
          }
          onKeyDown={move}
        >
          {entries.map((option) => (
            <button
              key={option.value}
              type="button"
              role="option"
              aria-selected={option.value === value}
              className={
                "block w-full px-3 py-1.5 text-start text-sm " +
                (option.value === value ? "bg-primary-soft text-primary" : "text-fg-1 hover:bg-surface-hover")
              }
              onClick={() => pick(option.value)}
            >
              <Isolated>{option.label}</Isolated>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
