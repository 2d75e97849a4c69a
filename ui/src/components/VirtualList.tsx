import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type ReactNode, type RefObject } from "react";

/** One entry of a windowed list: its height and how to draw it. */
export interface VirtualItem {
  key: string;
  /**
   * Pixels, margins included; the entry is drawn in a box of exactly this
   * height. In a measured list, the height assumed until the entry is drawn.
   */
  height: number;
  render: () => ReactNode;
}

export interface VirtualListProps {
  items: readonly VirtualItem[];
  /** The element that scrolls the list; the list is its content. */
  scroller: RefObject<HTMLElement | null>;
  /** Pixels drawn beyond each edge of the visible part. */
  overscan?: number;
  /**
   * Each entry takes the height of what it draws (text that wraps): the list
   * measures the entries it draws and keeps their heights until the items'
   * width changes.
   */
  measured?: boolean;
  /**
   * While true the list is kept scrolled to its end: when it becomes true,
   * when the items change and when measured entries change the list's height.
   */
  pinnedToEnd?: boolean;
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
export function VirtualList({ items, scroller, overscan = DEFAULT_OVERSCAN, measured = false, pinnedToEnd = false }: VirtualListProps) {
  const [view, setView] = useState({ top: 0, height: FALLBACK_VIEW_HEIGHT });
  const box = useRef<HTMLDivElement>(null);
  const focusPlace = useRef<FocusPlace | null>(null);
  // Measured heights by entry key, and a count that changes with them.
  const heights = useRef(new Map<string, number>());
  const [heightsVersion, setHeightsVersion] = useState(0);

  const readView = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    setView((before) => {
      const next = { top: element.scrollTop, height: element.clientHeight || FALLBACK_VIEW_HEIGHT };
      return next.top === before.top && next.height === before.height ? before : next;
    });
  }, [scroller]);

  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    let width = element.clientWidth;
    const measure = () => {
      // Text wraps otherwise in another width: the heights measured so far no longer hold.
      if (element.clientWidth !== width) {
        width = element.clientWidth;
        if (heights.current.size > 0) {
          heights.current.clear();
          setHeightsVersion((version) => version + 1);
        }
      }
      readView();
    };
    measure();
    element.addEventListener("scroll", measure, { passive: true });
    const resizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resizes?.observe(element);
    return () => {
      element.removeEventListener("scroll", measure);
      resizes?.disconnect();
    };
  }, [scroller, readView]);

  // The height each entry takes in the list: measured, or else as given.
  // (heightsVersion stands for the measured heights it reads.)
  const heightOf = useCallback(
    (index: number) => (measured ? heights.current.get(items[index].key) : undefined) ?? items[index].height,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [items, measured, heightsVersion],
  );
  const starts = useMemo(() => {
    const result = new Array<number>(items.length);
    let y = 0;
    for (let i = 0; i < items.length; i++) {
      result[i] = y;
      y += heightOf(i);
    }
    return result;
  }, [items, heightOf]);
  const total = items.length === 0 ? 0 : starts[items.length - 1] + heightOf(items.length - 1);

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

  // After each change of what a measured list draws: the drawn entries'
  // heights. (The scroll position is left alone: setting it would stop a
  // scroll under way, such as the page keys' smooth one.)
  const measuredItems = useRef(items);
  useLayoutEffect(() => {
    const element = box.current;
    if (!measured || !element) return;
    const known = heights.current;
    if (measuredItems.current !== items) {
      measuredItems.current = items;
      // Keys that left the list are forgotten.
      if (known.size > items.length) {
        const kept = new Set(items.map((item) => item.key));
        for (const key of known.keys()) if (!kept.has(key)) known.delete(key);
      }
    }
    let changed = false;
    const drawn = element.firstElementChild?.children ?? [];
    for (let at = 0; at < drawn.length && drawnFrom + at <= drawnTo; at++) {
      const index = drawnFrom + at;
      const height = drawn[at].getBoundingClientRect().height;
      // No height: nothing is laid out (a hidden page, a test's document).
      if (height <= 0) continue;
      const before = heightOf(index);
      if (Math.abs(height - before) < 0.25) continue;
      known.set(items[index].key, height);
      changed = true;
    }
    if (changed) setHeightsVersion((version) => version + 1);
  }, [measured, items, drawnFrom, drawnTo, heightOf]);

  // Kept at the end while pinned, once the entries' heights are known.
  const pinned = useRef({ on: false, items, total });
  useLayoutEffect(() => {
    const before = pinned.current;
    pinned.current = { on: pinnedToEnd, items, total };
    const element = scroller.current;
    if (!pinnedToEnd || !element || (before.on && before.items === items && before.total === total)) return;
    element.scrollTop = element.scrollHeight;
    readView();
  });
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
          <div key={item.key} data-entry-key={item.key} style={measured ? { display: "flow-root" } : { height: item.height, display: "flow-root" }}>
            {item.render()}
          </div>
        ))}
      </div>
    </div>
  );
}
