import { useRef, useState, type PointerEvent } from "react";

import { dropTarget, moveItem } from "../../lib/dragTarget";

export interface FavoriteDrag {
  /** Index being dragged, for the row visuals; null without a drag. */
  dragged: number | null;
  /** Index the dragged row would land on; null until the pointer moved. */
  target: number | null;
  startDrag(index: number, event: PointerEvent): void;
  listHandlers: {
    onPointerMove(event: PointerEvent<HTMLElement>): void;
    onPointerUp(): void;
    onPointerCancel(): void;
  };
}

/**
 * Pointer-driven reordering of the rows of `list` (its children with the
 * class `srv`). `onDrop` receives the ids in their new order, only when the
 * row really moved; the list itself changes when the caller re-reads it.
 */
export function useFavoriteDrag(
  list: React.RefObject<HTMLElement | null>,
  ids: readonly string[],
  onDrop: (ids: string[]) => void,
): FavoriteDrag {
  // The handlers read the refs: a pointer event can arrive before the state
  // of the previous one has been rendered.
  const draggedRef = useRef<number | null>(null);
  const targetRef = useRef<number | null>(null);
  const [dragged, setDragged] = useState<number | null>(null);
  const [target, setTarget] = useState<number | null>(null);

  const set = (drag: number | null, drop: number | null) => {
    draggedRef.current = drag;
    targetRef.current = drop;
    setDragged(drag);
    setTarget(drop);
  };

  return {
    dragged,
    target,
    startDrag(index, event) {
      event.preventDefault();
      list.current?.setPointerCapture?.(event.pointerId);
      set(index, null);
    },
    listHandlers: {
      onPointerMove(event) {
        if (draggedRef.current === null || !list.current) return;
        const rows = Array.from(list.current.querySelectorAll<HTMLElement>(":scope > .srv")).map((row) => {
          const box = row.getBoundingClientRect();
          return { top: box.top, height: box.height };
        });
        const next = dropTarget(rows, event.clientY);
        if (next !== targetRef.current) {
          targetRef.current = next;
          setTarget(next);
        }
      },
      onPointerUp() {
        const from = draggedRef.current;
        const to = targetRef.current;
        set(null, null);
        if (from !== null && to !== null && from !== to) onDrop(moveItem(ids, from, to));
      },
      onPointerCancel() {
        set(null, null);
      },
    },
  };
}
