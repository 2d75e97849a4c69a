import { useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type ReactNode, type RefObject } from "react";

/** One entry of a windowed list: a fixed height and how to draw it. */
export interface VirtualItem {
  key: string;
  /** Pixels, margins included; the entry is drawn in a box of exactly this height. */
  height: number;
  render: () => ReactNode;
}

export interface VirtualListProps {
  items: readonly VirtualItem[];
  /** The element that scrolls the list; the list is its content. */
  scroller: RefObject<HTMLElement | null>;
  /** Pixels drawn beyond each edge of the visible part. */
  overscan?: number;
}

// Without a layout (a test's document) the visible part is taken as this high.
const FALLBACK_VIEW_HEIGHT = 600;
const DEFAULT_OVERSCAN = 400;

/** The index of the last entry that starts at or before `y`. */
function entryAt(starts: readonly number[], y: number): number {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle] <= y) low = middle;
    else high = middle - 1;
  }
  return low;
}

/** Where focus was in the list: the entry and the control's data-action, if it has one. */
interface FocusPlace {
  key: string;
  action: string | null;
}

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

/**
 * Draws only the entries inside the scroller's visible part (and a margin
 * around it); the rest of the list is empty space of the right height, so
 * the scroll bar and the scroll position stay those of the whole list. When
 * a scroll (the page keys, the wheel) takes the entry that held focus out of
 * the visible part, or away altogether, focus moves to the same control of
 * the nearest entry in view rather than staying out of sight or falling to
 * the page.
 */
export function VirtualList({ items, scroller, overscan = DEFAULT_OVERSCAN }: VirtualListProps) {
  const [view, setView] = useState({ top: 0, height: FALLBACK_VIEW_HEIGHT });
  const box = useRef<HTMLDivElement>(null);
  const focusPlace = useRef<FocusPlace | null>(null);

  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () =>
      setView((before) => {
        const next = { top: element.scrollTop, height: element.clientHeight || FALLBACK_VIEW_HEIGHT };
        return next.top === before.top && next.height === before.height ? before : next;
      });
    measure();
    element.addEventListener("scroll", measure, { passive: true });
    const resizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resizes?.observe(element);
    return () => {
      element.removeEventListener("scroll", measure);
      resizes?.disconnect();
    };
  }, [scroller]);

  const starts = useMemo(() => {
    const result = new Array<number>(items.length);
    let y = 0;
    for (let i = 0; i < items.length; i++) {
      result[i] = y;
      y += items[i].height;
    }
    return result;
  }, [items]);
  const total = items.length === 0 ? 0 : starts[items.length - 1] + items[items.length - 1].height;

  let first = 0;
  let last = -1;
  if (items.length > 0) {
    // The list may start below the scroller's top (a padding); scroll offsets
    // are measured from the scroller, which is close enough with the margin.
    first = entryAt(starts, Math.max(0, view.top - overscan));
    last = entryAt(starts, view.top + view.height + overscan);
  }

  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    const key = target.closest<HTMLElement>("[data-entry-key]")?.dataset.entryKey;
    focusPlace.current = key === undefined ? null : { key, action: target.dataset.action ?? null };
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    const next = event.relatedTarget as Node | null;
    if (next && !box.current?.contains(next)) focusPlace.current = null;
    else if (!next) {
      // Focus left for nowhere: the user's doing if the control is still there.
      const target = event.target as HTMLElement;
      queueMicrotask(() => {
        if (target.isConnected && document.activeElement !== target) focusPlace.current = null;
      });
    }
  };

  const drawnFrom = first;
  const drawnTo = last;
  // The scroll position the last check below saw.
  const checkedTop = useRef(view.top);
  // Runs after every drawing: a scroll may have taken the focused entry out
  // of sight, or away from the drawn part altogether.
  useLayoutEffect(() => {
    const scrolled = view.top !== checkedTop.current;
    checkedTop.current = view.top;
    const place = focusPlace.current;
    const element = box.current;
    if (!place || !element) return;
    const active = document.activeElement;
    const held = active instanceof HTMLElement && element.contains(active);
    if (!held && active && active !== document.body) {
      focusPlace.current = null;
      return;
    }
    const visible = scroller.current?.getBoundingClientRect();
    const inView = (entry: HTMLElement) => {
      const rect = entry.getBoundingClientRect();
      return !visible || (rect.top >= visible.top && rect.bottom <= visible.bottom);
    };
    // Whether the entry that had focus lies above the visible part (the list
    // was scrolled down away from it) rather than below.
    let above: boolean;
    if (held) {
      // A drawn entry keeps focus unless a scroll (the page keys, the wheel)
      // moved it out of the visible part, where no focus ring would show.
      const entry = active.closest<HTMLElement>("[data-entry-key]");
      if (!scrolled || !visible || !entry || inView(entry)) return;
      above = entry.getBoundingClientRect().top < visible.top;
    } else {
      const at = items.findIndex((item) => item.key === place.key);
      // An entry taken out of the list is the screen's to answer for.
      if (at === -1 || (at >= drawnFrom && at <= drawnTo)) return;
      above = at < drawnFrom;
    }
    // Scrolled down away from it, the first entry in view takes focus; up, the last.
    const entries = [...element.querySelectorAll<HTMLElement>("[data-entry-key]")];
    if (!above) entries.reverse();
    // The same control of an entry in view, else any control of one.
    const shown = entries.filter(inView);
    const control =
      (place.action ? shown.map((entry) => entry.querySelector<HTMLElement>(`[data-action="${CSS.escape(place.action!)}"]`)).find(Boolean) : null) ??
      shown.map((entry) => entry.querySelector<HTMLElement>(FOCUSABLE)).find(Boolean);
    control?.focus({ preventScroll: true });
  });

  return (
    <div ref={box} style={{ position: "relative", height: total }} onFocus={onFocus} onBlur={onBlur}>
      <div style={{ position: "absolute", top: items.length > 0 ? starts[first] : 0, left: 0, right: 0 }}>
        {items.slice(first, last + 1).map((item) => (
          <div key={item.key} data-entry-key={item.key} style={{ height: item.height, display: "flow-root" }}>
            {item.render()}
          </div>
        ))}
      </div>
    </div>
  );
}
