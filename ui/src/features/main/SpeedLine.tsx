import { formatSpeed } from "../../lib/format";

/** The speeds of the last traffic sample. */
export function SpeedLine({ upload, download }: { upload: number; download: number }) {
  return (
    <div className="connect-traffic">
      <span>
        <span className="arrow">↑</span>
        {formatSpeed(upload)}
      </span>
      <span>
        <span className="arrow">↓</span>
        {formatSpeed(download)}
      </span>
    </div>
  );
}
