// Figures, sizes, durations and times as the screens show them: the same form
// in every interface language, with English unit words.

/** Bytes per second in decimal units: "999 B/s", "1.0 KB/s", "1.5 MB/s". */
export function formatSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1_000_000) return `${(bytesPerSecond / 1_000_000).toFixed(1)} MB/s`;
  if (bytesPerSecond >= 1_000) return `${(bytesPerSecond / 1_000).toFixed(1)} KB/s`;
  return `${bytesPerSecond} B/s`;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Seconds as hours, minutes and seconds, each at least two digits; hours are not capped. */
export function formatDuration(seconds: number): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return `${pad(hours)}:${pad(minutes)}:${pad(seconds % 60)}`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

/**
 * A byte count with one decimal and a 1024-based unit. The unit is chosen
 * before rounding, so 1,048,575 reads "1024.0 KB"; beyond TB it stays in TB.
 */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return "0 B";
  let index = 0;
  while (index < BYTE_UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index++;
  return `${(bytes / 1024 ** index).toFixed(1)} ${BYTE_UNITS[index]}`;
}

// One formatter per time zone, made on first use: each holds a date formatter
// of the engine's own, which a collection frees only late, and the Logs screen
// shows a time per entry.
const logTimeFormats = new Map<string | undefined, Intl.DateTimeFormat>();

/**
 * The local time of day of an RFC 3339 instant as 24-hour "HH:MM:SS", whatever
 * the interface language; a text that is not a time is returned unchanged.
 * `timeZone` defaults to the machine's zone.
 */
export function formatLogTime(text: string, timeZone?: string): string {
  const instant = new Date(text);
  if (Number.isNaN(instant.getTime())) return text;
  let format = logTimeFormats.get(timeZone);
  if (!format) {
    format = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23", timeZone });
    logTimeFormats.set(timeZone, format);
  }
  return format.format(instant);
}

/** The text lookup `formatRelativeTime` needs (the page's `translate`). */
export type Lookup = (
  key:
    | "subscriptions.justNow"
    | "subscriptions.minutesAgo"
    | "subscriptions.hoursAgo"
    | "subscriptions.hoursMinutesAgo"
    | "subscriptions.daysAgo",
  values?: Record<string, number>,
) => string;

/**
 * How long ago `lastUpdated` was: in whole hours and minutes under a day, in
 * whole days from a day on; under a minute, or in the future, "just now". An empty or unreadable time
 * gives the empty text.
 */
export function formatRelativeTime(lookup: Lookup, lastUpdated: string, now: number): string {
  if (!lastUpdated) return "";
  const then = Date.parse(lastUpdated);
  if (Number.isNaN(then)) return "";
  const elapsed = now - then;
  if (elapsed < 60_000) return lookup("subscriptions.justNow");
  const totalMinutes = Math.floor(elapsed / 60_000);
  const hours = Math.floor(totalMinutes / 60);
  const minutes = totalMinutes % 60;
  if (hours >= 24) return lookup("subscriptions.daysAgo", { days: Math.floor(hours / 24) });
  if (hours === 0) return lookup("subscriptions.minutesAgo", { minutes });
  if (minutes === 0) return lookup("subscriptions.hoursAgo", { hours });
  return lookup("subscriptions.hoursMinutesAgo", { hours, minutes });
}
