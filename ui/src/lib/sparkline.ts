// The points of the Main screen's download sparkline.

export interface SparklineShape {
  /** The samples as "x,y" pairs, for the polyline. */
  line: string;
  /** The same closed along the bottom edge, for the filled polygon. */
  area: string;
}

/**
 * Spreads the samples over the full width and scales them to the largest
 * (at least 1), keeping 2 px free at the top and the bottom. Fewer than two
 * samples draw nothing.
 */
export function sparklinePoints(samples: readonly number[], width: number, height: number): SparklineShape | null {
  if (samples.length < 2) return null;
  const largest = Math.max(1, ...samples);
  const step = width / (samples.length - 1);
  const line = samples
    .map((value, i) => `${(i * step).toFixed(1)},${(height - (value / largest) * (height - 4) - 2).toFixed(1)}`)
    .join(" ");
  return { line, area: `0,${height} ${line} ${width},${height}` };
}
