import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost } from "../testing/fakeHost";
import { formatMemoryLine, MEMORY_LOG_MS, startMemoryLog } from "./memoryLog";

const stats = { rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" };

describe("memory log", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("formats the core's figures and the page heap in MiB, or N/A without heap figures", () => {
    expect(formatMemoryLine(stats, { usedJSHeapSize: 12.34 * 1_048_576, jsHeapSizeLimit: 4096.4 * 1_048_576 })).toBe(
      "[memory] core rss 0 KB, vm 0 KB | page heap 12.3/4096 MB",
    );
    expect(formatMemoryLine(stats, undefined)).toBe("[memory] core rss 0 KB, vm 0 KB | page heap N/A");
  });

  it("logs at start and every five minutes inside the host, nothing on failure, and stops", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    let fail = false;
    const host = installFakeHost({
      get_memory_stats: () => {
        if (fail) throw "unavailable";
        return stats;
      },
    });
    const stop = startMemoryLog();
    await vi.advanceTimersByTimeAsync(0);
    expect(info).toHaveBeenCalledTimes(1);
    expect(info.mock.calls[0][0]).toMatch(/^\[memory\] /);
    await vi.advanceTimersByTimeAsync(MEMORY_LOG_MS);
    expect(info).toHaveBeenCalledTimes(2);
    fail = true;
    await vi.advanceTimersByTimeAsync(MEMORY_LOG_MS);
    expect(info).toHaveBeenCalledTimes(2);
    stop();
    fail = false;
    await vi.advanceTimersByTimeAsync(3 * MEMORY_LOG_MS);
    expect(host.commands("get_memory_stats")).toHaveLength(3);
    host.uninstall();
  });

  it("runs nothing outside the host", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    startMemoryLog();
    await vi.advanceTimersByTimeAsync(MEMORY_LOG_MS);
    expect(info).not.toHaveBeenCalled();
  });
});
