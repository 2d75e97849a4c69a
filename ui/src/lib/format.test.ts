import { describe, expect, it, vi } from "vitest";

import en from "../i18n/locales/en.json";
import { formatBytes, formatDuration, formatLogTime, formatRelativeTime, formatSpeed, type Lookup } from "./format";

describe("formatSpeed and formatDuration", () => {
  it("writes speeds in decimal units with one decimal above bytes", () => {
    const rows: [number, string][] = [
      [0, "0 B/s"],
      [999, "999 B/s"],
      [1000, "1.0 KB/s"],
      [999_999, "1000.0 KB/s"],
      [1_000_000, "1.0 MB/s"],
      [1_500_000, "1.5 MB/s"],
      [2_345_678_901, "2345.7 MB/s"],
    ];
    for (const [bytes, text] of rows) expect(formatSpeed(bytes), String(bytes)).toBe(text);
  });

  it("writes durations as zero-padded hours, minutes and seconds without a cap on hours", () => {
    const rows: [number, string][] = [
      [0, "00:00:00"],
      [59, "00:00:59"],
      [60, "00:01:00"],
      [3661, "01:01:01"],
      [86_399, "23:59:59"],
      [360_000, "100:00:00"],
    ];
    for (const [seconds, text] of rows) expect(formatDuration(seconds), String(seconds)).toBe(text);
  });
});

describe("formatBytes", () => {
  it("chooses a 1024-based unit before rounding to one decimal", () => {
    const rows: [number, string][] = [
      [0, "0 B"],
      [1, "1.0 B"],
      [512, "512.0 B"],
      [1023, "1023.0 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [1_048_575, "1024.0 KB"],
      [1_048_576, "1.0 MB"],
      [1024 ** 3 * 3.25, "3.3 GB"],
      [1024 ** 4, "1.0 TB"],
      [1024 ** 5 * 2, "2048.0 TB"],
    ];
    for (const [bytes, text] of rows) expect(formatBytes(bytes), String(bytes)).toBe(text);
  });
});

describe("formatLogTime", () => {
  it("shows the local time of day in 24-hour form and leaves unreadable text as it is", () => {
    const rows: { text: string; zone: string; shown: string }[] = [
      { text: "2026-08-06T22:45:29Z", zone: "UTC", shown: "22:45:29" },
      { text: "2026-08-06T22:45:29Z", zone: "Asia/Tokyo", shown: "07:45:29" },
      { text: "2026-08-06T00:05:09.123456789Z", zone: "UTC", shown: "00:05:09" },
      { text: "2026-08-06T12:00:00+03:00", zone: "Europe/London", shown: "10:00:00" },
      { text: "not a time", zone: "UTC", shown: "not a time" },
      { text: "", zone: "UTC", shown: "" },
    ];
    for (const row of rows) expect(formatLogTime(row.text, row.zone), `${row.text} ${row.zone}`).toBe(row.shown);
  });

  it("builds one formatter per time zone however many times it shows a time", () => {
    // Each formatter holds a date formatter of the engine's own, freed only
    // when the collector gets to it; the Logs screen shows thousands of times.
    const built = vi.spyOn(Intl, "DateTimeFormat");
    try {
      for (let i = 0; i < 500; i++) formatLogTime(`2026-08-06T10:00:${String(i % 60).padStart(2, "0")}Z`, i % 2 ? "UTC" : "Asia/Tokyo");
      for (let i = 0; i < 500; i++) formatLogTime("2026-08-06T10:00:00Z");
      expect(built.mock.calls.length).toBeLessThanOrEqual(3);
    } finally {
      built.mockRestore();
    }
    expect(formatLogTime("2026-08-06T10:00:07Z", "Asia/Tokyo")).toBe("19:00:07");
  });
});

describe("formatRelativeTime", () => {
  const texts = en.subscriptions;
  const lookup: Lookup = (key, values = {}) =>
    texts[key.split(".")[1] as keyof typeof texts].replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name]));
  const now = Date.parse("2026-08-06T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();

  it("counts whole hours and minutes under a day, whole days from a day on", () => {
    const rows: { name: string; updated: string; text: string }[] = [
      { name: "never fetched", updated: "", text: "" },
      { name: "unreadable", updated: "yesterday", text: "" },
      { name: "in the future", updated: ago(-120_000), text: "just now" },
      { name: "59 s", updated: ago(59_000), text: "just now" },
      { name: "61 s", updated: ago(61_000), text: "1 min. ago" },
      { name: "60 min", updated: ago(3_600_000), text: "1 h. ago" },
      { name: "61 min", updated: ago(3_660_000), text: "1 h. 1 min. ago" },
      { name: "23 h 59 min", updated: ago((23 * 60 + 59) * 60_000), text: "23 h. 59 min. ago" },
      { name: "24 h", updated: ago(24 * 3_600_000), text: "1 d. ago" },
      { name: "49 h 5 min", updated: ago((49 * 60 + 5) * 60_000), text: "2 d. ago" },
      { name: "366 h 13 min", updated: ago((366 * 60 + 13) * 60_000), text: "15 d. ago" },
      { name: "offset form", updated: "2026-08-06T14:30:00+03:00", text: "30 min. ago" },
    ];
    for (const row of rows) expect(formatRelativeTime(lookup, row.updated, now), row.name).toBe(row.text);
  });
});
