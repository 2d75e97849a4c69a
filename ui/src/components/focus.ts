// Where keyboard focus goes when the control that had it closes, changes or
// disappears: it stays on the control, or goes to the next sensible one, and
// never drops to the page body.

import { useEffect, useRef, useState, type RefObject } from "react";

const FIELDS = "input:not([disabled]), textarea:not([disabled]), select:not([disabled])";

/** Whether `element` can take focus now: in the page, and not disabled. */
export function canFocus(element: Element | null | undefined): element is HTMLElement {
  return element instanceof HTMLElement && element.isConnected && element !== document.body && !element.matches(":disabled");
}

/** True when nothing in the page has focus, as after the focused element was removed or disabled. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

/** Focuses the first of `candidates` that can take focus; false when none could. */
export function focusFirst(...candidates: (Element | null | undefined)[]): boolean {
  for (const candidate of candidates) {
    if (canFocus(candidate)) {
      candidate.focus();
      if (document.activeElement === candidate) return true;
    }
  }
  return false;
}

/**
 * The entries around `id` in `ids`, nearest first, the following before the
 * preceding: where focus goes, in that order, when the entry `id` is removed.
 */
export function neighbours(ids: readonly string[], id: string): string[] {
  const at = ids.indexOf(id);
  if (at < 0) return [];
  return [...ids.slice(at + 1), ...ids.slice(0, at).reverse()];
}

/** The place of last resort: the current screen's link in the sidebar. */
export function screenLink(): HTMLElement | null {
  return document.querySelector<HTMLElement>("nav .nav-item.active");
}

/**
 * Moves focus into a dialog when it opens, to the element marked
 * `data-autofocus`, else its first field, else its first button, and back
 * to the element that had focus before when it closes (or, when that is
 * gone, to the current screen's link).
 */
export function useDialogFocus<T extends HTMLElement>(): RefObject<T | null> {
  const panel = useRef<T>(null);
  useEffect(() => {
    const opener = document.activeElement;
    const box = panel.current;
    if (box) {
      focusFirst(
        box.querySelector("[data-autofocus]"),
        box.querySelector(FIELDS),
        box.querySelector("button:not([disabled]):not([data-dialog-close])"),
        box.querySelector("button"),
      );
    }
    return () => {
      if (focusLost() || (box && box.contains(document.activeElement))) focusFirst(opener, screenLink());
    };
  }, []);
  return panel;
}

/**
 * A field that takes focus again each time the returned function is called,
 * once the draw that call causes is done: after a refusal, so that the field
 * is read out with the refusal that describes it.
 */
export function useRefocus<T extends HTMLElement>(): [RefObject<T | null>, () => void] {
  const field = useRef<T>(null);
  const [calls, setCalls] = useState(0);
  useEffect(() => {
    if (calls > 0) field.current?.focus();
  }, [calls]);
  return [field, () => setCalls((n) => n + 1)];
}

/**
 * For an action that removes or disables the control the user pressed: arm
 * it with that control and the places focus may go next, in order of
 * preference. After each draw of the component, when focus has dropped to the
 * page body or the control can no longer keep it, it goes to the first of
 * those that can take it. Moving focus elsewhere disarms it.
 */
export function useFocusSuccessor(): (from: Element | null, next: () => (Element | null | undefined)[]) => void {
  const armed = useRef<{ from: Element | null; next: () => (Element | null | undefined)[] } | null>(null);
  useEffect(() => {
    const pending = armed.current;
    if (!pending) return;
    const active = document.activeElement;
    if (!focusLost() && active !== pending.from) {
      armed.current = null;
      return;
    }
    // Still on the control, which can keep it: the action has not ended yet.
    if (active === pending.from && canFocus(pending.from)) return;
    armed.current = null;
    focusFirst(...pending.next(), screenLink());
  });
  return (from, next) => {
    armed.current = { from, next };
  };
}
