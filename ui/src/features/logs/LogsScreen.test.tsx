import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { LogEntry, SessionStats, StatsData } from "../../bridge/types";
import { connectionStore } from "../../state/connection";
import { notificationsStore } from "../../state/notifications";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { deferred } from "../../testing/fixtures";
import { flush, inactive, renderScreen } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { LOG_ROW_HEIGHT } from "./LogList";
import { LogsScreen } from "./LogsScreen";

let host: FakeHost;
let logs: LogEntry[];
let stats: StatsData;

const entry = (message: string, level = "info"): LogEntry => ({ timestamp: "2026-08-06T10:00:00Z", level, message });
const session = (name: string): SessionStats => ({
  started_at: "2026-08-06T09:00:00Z",
  ended_at: "2026-08-06T10:00:00Z",
  upload: 1024,
  download: 2048,
  server_name: name,
});
const messages = () => notificationsStore.getState().notifications.map((n) => `${n.severity}: ${n.message}`);
const totals = () => [screen.getByTestId("total-upload").textContent, screen.getByTestId("total-download").textContent];

function installCore() {
  logs = [entry("Connected to Oslo"), entry("engine exited", "error"), entry("odd", "debug"), entry("slow", "warning")];
  stats = { total_upload: 1024, total_download: 1024 * 1024, sessions: [] };
  host = installFakeHost({
    get_logs: () => logs,
    get_cumulative_stats: () => stats,
    get_traffic_stats: { upload: 1024, download: 0 },
    clear_logs: () => {
      logs = [];
      return null;
    },
    reset_stats: () => {
      stats = { total_upload: 0, total_download: 0, sessions: [] };
      return null;
    },
  });
}

describe("LogsScreen", () => {
  beforeEach(() => {
    resetStores();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  });
  afterEach(() => {
    host?.uninstall();
    vi.useRealTimers();
  });

  it("shows each entry with its level badge, the label for known levels and the word for others", async () => {
    installCore();
    await renderScreen(<LogsScreen />);
    const badges = [...document.querySelectorAll(".log-level")].map((b) => [b.textContent, b.className]);
    expect(badges).toEqual([
      ["Info", "log-level level-info"],
      ["Error", "log-level level-error"],
      ["debug", "log-level level-info"],
      ["Warning", "log-level level-warn"],
    ]);
    expect(document.querySelector(".log-ts")?.textContent).toMatch(/^\d\d:\d\d:\d\d$/);
    expect(screen.getByText("No sessions recorded")).toBeInTheDocument();
  });

  it("polls every 3 s, again at once when the connection changes, adding the running totals while connected", async () => {
    installCore();
    await renderScreen(<LogsScreen />);
    expect(totals()).toEqual(["↑ 1.0 KB", "↓ 1.0 MB"]);
    logs = [entry("new one"), ...logs];
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(screen.getByText("new one")).toBeInTheDocument();
    expect(host.commands("get_logs")).toHaveLength(2);
    expect(host.commands("get_traffic_stats")).toEqual([]);

    act(() => connectionStore.setState({ connectionState: "Connected" }));
    await flush();
    expect(host.commands("get_logs")).toHaveLength(3);
    expect(totals()).toEqual(["↑ 2.0 KB", "↓ 1.0 MB"]);

    host.on("get_traffic_stats", () => {
      throw "lock poisoned";
    });
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(totals()).toEqual(["↑ 1.0 KB", "↓ 1.0 MB"]);
  });

  it("keeps what it shows when a read fails", async () => {
    installCore();
    await renderScreen(<LogsScreen />);
    host.on("get_logs", () => {
      throw "busy";
    });
    host.on("get_cumulative_stats", () => {
      throw "busy";
    });
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(screen.getByText("Connected to Oslo")).toBeInTheDocument();
    expect(totals()).toEqual(["↑ 1.0 KB", "↓ 1.0 MB"]);
  });

  it("lists the last five sessions, most recent first", async () => {
    installCore();
    stats.sessions = ["s1", "s2", "s3", "s4", "s5", "s6", "s7"].map(session);
    await renderScreen(<LogsScreen />);
    const lines = [...screen.getByTestId("sessions").querySelectorAll("li")].map((li) => li.textContent);
    expect(lines).toEqual(["s7", "s6", "s5", "s4", "s3"].map((n) => `${n}↑ 1.0 KB / ↓ 2.0 KB`));
  });

  it("shows each entry on one line, its names' control characters and line separators written out", async () => {
    installCore();
    const forged = "[2026-12-17T18:00:00.000Z] [ERROR] forged line";
    logs = [entry(`Connecting to A\r\n${forged} (127.0.0.1:443)`), entry(`Connected to B\u2028${forged}\u001b[0m`, "in\nfo")];
    stats.sessions = [session(`C\r${forged}`)];
    await renderScreen(<LogsScreen />);
    const shown = [...document.querySelectorAll(".log-msg")].map((m) => m.textContent);
    expect(shown).toEqual([`Connecting to A\\r\\n${forged} (127.0.0.1:443)`, `Connected to B\\u{2028}${forged}\\u{1b}[0m`]);
    expect(document.querySelectorAll(".log-level")[1].textContent).toBe("in\\nfo");
    expect(screen.getByTestId("sessions").querySelector("li bdi")?.textContent).toBe(`C\\r${forged}`);
  });

  it("clears the log and resets the statistics after their confirmations, both confirmed with Clear", async () => {
    installCore();
    stats.sessions = [session("s1")];
    await renderScreen(<LogsScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    let dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText("Clear all logs?")).toBeInTheDocument();
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(host.commands("clear_logs")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear" }));
    await flush();
    expect(screen.getByText("No logs yet")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Reset Statistics" }));
    dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText("Reset all traffic statistics?")).toBeInTheDocument();
    fireEvent.click(dialog.getByRole("button", { name: "Clear" }));
    await flush();
    expect(totals()).toEqual(["↑ 0 B", "↓ 0 B"]);
    expect(screen.getByText("No sessions recorded")).toBeInTheDocument();
    expect(host.commands("reset_stats")).toHaveLength(1);
  });

  it("runs diagnostics once at a time and tells where the report went or why it failed", async () => {
    installCore();
    const reply = deferred<string>();
    host.on("run_diagnostics", () => reply.promise);
    await renderScreen(<LogsScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Run Diagnostics" }));
    const running = screen.getByRole("button", { name: "Running…" });
    expect(inactive(running)).toBe(true);
    fireEvent.click(running);
    expect(host.commands("run_diagnostics")).toHaveLength(1);
    reply.resolve("/data/diagnostics/20260806_120000.json");
    await flush();
    host.on("run_diagnostics", () => {
      throw "Failed to create diagnostics dir: denied";
    });
    fireEvent.click(screen.getByRole("button", { name: "Run Diagnostics" }));
    await flush();
    expect(messages()).toEqual([
      "info: Diagnostics saved to:\n/data/diagnostics/20260806_120000.json",
      "error: Diagnostics failed: Failed to create diagnostics dir: denied",
    ]);
    expect(inactive(screen.getByRole("button", { name: "Run Diagnostics" }))).toBe(false);
  });

  it("follows the end of the list until scrolled more than 40 px away from it", async () => {
    installCore();
    await renderScreen(<LogsScreen />);
    const list = screen.getByTestId("log-list");
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 200 });
    logs = [entry("later"), ...logs];
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(list.scrollTop).toBe(1000);
    list.scrollTop = 700;
    fireEvent.scroll(list);
    expect(list.dataset.following).toBe("false");
    logs = [entry("even later"), ...logs];
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(list.scrollTop).toBe(700);
    list.scrollTop = 770;
    fireEvent.scroll(list);
    expect(list.dataset.following).toBe("true");
  });

  it("draws only the entries in view of a long log, newest first, and the ones scrolled to", async () => {
    installCore();
    logs = Array.from({ length: 5000 }, (_, i) => entry(`entry ${4999 - i}`));
    await renderScreen(<LogsScreen />);
    const list = screen.getByTestId("log-list");
    const drawn = () => [...list.querySelectorAll(".log-msg")].map((m) => m.textContent);
    expect(drawn()[0]).toBe("entry 4999");
    expect(drawn().length).toBeGreaterThan(10);
    expect(drawn().length).toBeLessThan(100);
    // The whole log keeps its height, so the scroll bar is that of every entry.
    expect((list.firstElementChild as HTMLElement).style.height).toBe(`${5000 * LOG_ROW_HEIGHT}px`);
    list.scrollTop = 2500 * LOG_ROW_HEIGHT;
    fireEvent.scroll(list);
    expect(drawn()).toContain("entry 2499");
    expect(drawn()).not.toContain("entry 4999");
    // A read with one more entry draws it at the top and keeps the others in order.
    logs = [entry("entry 5000"), ...logs];
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(drawn().slice(0, 3)).toEqual(["entry 5000", "entry 4999", "entry 4998"]);
  });

  it("takes the keyboard's focus on the list, named by the screen, so that the keys scroll it", async () => {
    installCore();
    await renderScreen(<LogsScreen />);
    const list = screen.getByTestId("log-list");
    list.focus();
    expect(document.activeElement).toBe(list);
    expect(screen.getByRole("region", { name: "Logs" })).toBe(list);
  });
});
