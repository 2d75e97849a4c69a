// The Logs and About screens over the real core's stores: the activity log and
// the statistics an earlier run left, the 3 s poll that follows the core, the
// confirmed clear and reset, and the version with the core's build date.
import { test } from "node:test";
import assert from "node:assert/strict";

import { closePage, eventually, hostPerFile, invoke, openPage } from "./support.js";

const MiB = 1024 * 1024;
const sessions = Array.from({ length: 7 }, (_, i) => ({
  started_at: `2026-08-0${i + 1}T10:00:00Z`,
  ended_at: `2026-08-0${i + 1}T11:00:00Z`,
  upload: (i + 1) * MiB,
  download: (i + 1) * 10 * MiB,
  server_name: `Server ${i + 1}`,
}));

const run = hostPerFile({
  // The file holds the oldest entry first; the screen shows the newest first.
  "logs.json": [
    { timestamp: "2026-08-06T09:55:00Z", level: "debug", message: "odd level" },
    { timestamp: "2026-08-06T10:00:00Z", level: "error", message: "sing-box exited with code 1" },
    { timestamp: "2026-08-06T10:05:00Z", level: "info", message: "Connected to Oslo" },
  ],
  "stats.json": { total_upload: 3 * 1024 ** 3, total_download: 1536, sessions },
});

test("the log and the totals as stored, the poll following the core, and the confirmed clear and reset", async () => {
  const opened = await openPage(run.host, "/logs", { onboarded: true, theme: "light" });
  const { page } = opened;
  await page.locator(".log-row").nth(2).waitFor();
  assert.deepEqual(await page.locator(".log-level").allInnerTexts(), ["INFO", "ERROR", "DEBUG"]);
  assert.deepEqual(await page.locator(".log-msg").allInnerTexts(), ["Connected to Oslo", "sing-box exited with code 1", "odd level"]);
  assert.equal(await page.getByTestId("total-upload").innerText(), "↑ 3.0 GB");
  assert.equal(await page.getByTestId("total-download").innerText(), "↓ 1.5 KB");
  // The last five sessions, newest first.
  const lines = await page.getByTestId("sessions").locator("li").allInnerTexts();
  assert.deepEqual(
    lines.map((line) => line.replace(/\s+/g, " ")),
    [7, 6, 5, 4, 3].map((n) => `Server ${n} ↑ ${n}.0 MB / ↓ ${n * 10}.0 MB`),
  );

  // Changes made behind the screen's back show at the next poll.
  await invoke(page, "reset_stats");
  await page.getByText("No sessions recorded").waitFor();
  assert.equal(await page.getByTestId("total-upload").innerText(), "↑ 0 B");
  await invoke(page, "clear_logs");
  await page.getByText("No logs yet").waitFor();

  await page.reload();
  await page.getByText("No logs yet").waitFor();
  await page.getByRole("button", { name: "Reset Statistics" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByText("Reset all traffic statistics?").waitFor();
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Clear", exact: true }).click();
  await page.getByRole("dialog").getByText("Clear all logs?").waitFor();
  await page.getByRole("dialog").getByRole("button", { name: "Clear" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  assert.deepEqual(await invoke(page, "get_logs"), []);
  await closePage(opened);
});

test("about shows the host's version and the core's build date", async () => {
  const opened = await openPage(run.host, "/about", { onboarded: true });
  const { page } = opened;
  const { built } = await invoke(page, "get_build_info");
  assert.match(built, /^\d{4}-\d{2}-\d{2}T/);
  const line = page.getByTestId("version-line");
  await eventually(async () => (await line.innerText()) === `Version: 0.2.0 (${built.slice(0, 10)})`, "the version line");
  await page.getByRole("heading", { name: "What's free" }).waitFor();
  await closePage(opened);
});
