// Reordering a list by pointer drag: where a row would land, and the order
// that results.

export interface RowBox {
  top: number;
  height: number;
}

/**
 * The index of the first row whose vertical middle lies below `y`; below
 * every middle, the last row. No rows, no target.
 */
export function dropTarget(rows: readonly RowBox[], y: number): number | null {
  if (rows.length === 0) return null;
  const index = rows.findIndex((row) => y < row.top + row.height / 2);
  return index === -1 ? rows.length - 1 : index;
}

/** A copy of `items` with the item at `from` moved so that it ends up at `to`. */
export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const next = [...items];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}
