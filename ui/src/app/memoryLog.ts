// A console line with the core's and the page's memory, at start and every
// five minutes, inside the host only.

import { invokeCommand, isDesktopHost } from "../bridge/invoke";
import type { MemoryStats } from "../bridge/types";

export const MEMORY_LOG_MS = 300_000;
const MIB = 1_048_576;

interface HeapFigures {
  usedJSHeapSize: number;
  jsHeapSizeLimit: number;
}

export function formatMemoryLine(stats: MemoryStats, heap: HeapFigures | undefined): string {
  const page = heap
    ? `${(heap.usedJSHeapSize / MIB).toFixed(1)}/${(heap.jsHeapSizeLimit / MIB).toFixed(0)} MB`
    : "N/A";
  return `[memory] core rss ${stats.rss_human}, vm ${stats.vm_human} | page heap ${page}`;
}

async function logMemory(): Promise<void> {
  try {
    const stats = await invokeCommand("get_memory_stats");
    const heap = (performance as Performance & { memory?: HeapFigures }).memory;
    console.info(formatMemoryLine(stats, heap));
  } catch {
    // A failed reading writes nothing.
  }
}

/** Starts the memory log; returns the function that stops it. */
export function startMemoryLog(): () => void {
  if (!isDesktopHost()) return () => {};
  void logMemory();
  const timer = setInterval(() => void logMemory(), MEMORY_LOG_MS);
  return () => clearInterval(timer);
}
