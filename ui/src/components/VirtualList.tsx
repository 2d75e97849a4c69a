import { useEffect, useMemo, useState, type ReactNode, type RefObject } from "react";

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

/**
 * Draws only the entries inside the scroller's visible part (and a margin
 * around it); the rest of the list is empty space of the right height, so
 * the scroll bar and the scroll position stay those of the whole list.
 */
export function VirtualList({ items, scroller, overscan = DEFAULT_OVERSCAN }: VirtualListProps) {
  const [view, setView] = useState({ top: 0, height: FALLBACK_VIEW_HEIGHT });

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

  return (
    <div style={{ position: "relative", height: total }}>
      <div style={{ position: "absolute", top: items.length > 0 ? starts[first] : 0, left: 0, right: 0 }}>
        {items.slice(first, last + 1).map((item) => (
          <div key={item.key} style={{ height: item.height, display: "flow-root" }}>
            {item.render()}
          </div>
        ))}
      </div>
    </div>
  );
}
