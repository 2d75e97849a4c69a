import { sparklinePoints } from "../../lib/sparkline";

export interface TrafficSparklineProps {
  samples: readonly number[];
  color?: string;
  width?: number;
  height?: number;
}

/** The last download speeds as a filled line; the space stays reserved without data. */
export function TrafficSparkline({ samples, color = "var(--app-primary)", width = 280, height = 56 }: TrafficSparklineProps) {
  const shape = sparklinePoints(samples, width, height);
  return (
    <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true" data-testid="sparkline">
      {shape && (
        <>
          <polygon points={shape.area} style={{ fill: color, fillOpacity: 0.14 }} />
          <polyline points={shape.line} style={{ fill: "none", stroke: color, strokeWidth: 1.5, strokeLinejoin: "round" }} />
        </>
      )}
    </svg>
  );
}
