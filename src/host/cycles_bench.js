// Connect and disconnect cycles with the Logs screen open, for a measuring run
// only (tools/bench/cycles_memory.py). It runs after the bridge, and only where
// the GTK host set window.__TESSAL_BENCH_CYCLES__ = { cycles } before the
// bridge (started with TESSAL_BENCH_CYCLES=<cycles>); the bridge adds `report`,
// through which the page tells the host how far it got. A normal start
// injects none of this.
//
// Once the page has loaded: the Logs screen is opened (it reads the log and
// the statistics every few seconds, as it does for the user), then the first
// stored server is connected and disconnected `cycles` times through the
// bridge, each call awaited (a connect answers once Connected). A report goes
// out with the Logs screen open before the first cycle and after every
// hundredth and the last, and the page then rests REST_MS (the screen still
// reading), so that the measuring script reads the processes' memory while
// no cycle runs.
(function () {
  "use strict";
  const bench = window.__TESSAL_BENCH_CYCLES__;
  if (!bench || typeof bench !== "object" || typeof bench.report !== "function") return;
  // The first-run wizard is not what is measured.
  localStorage.setItem("tessal_onboarding_done", "true");

  const REST_MS = 10000;
  const WAIT_MS = 30000;
  const EVERY = 100;

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(check, what) {
    const deadline = performance.now() + WAIT_MS;
    while (!check()) {
      if (performance.now() > deadline) throw new Error("never happened: " + what);
      await pause(20);
    }
  }

  // The rows the Logs screen draws (those in view), and the entries its list
  // holds: the log's, read as the screen reads it.
  const drawn = () => document.querySelectorAll('[data-testid="log-list"] .log-row').length;
  const entries = async () => (await window.__TESSAL__.invoke("get_logs")).length;

  async function run(cycles) {
    await until(() => document.querySelector(".app-shell"), "the page's shell");
    const servers = await window.__TESSAL__.invoke("list_servers");
    if (servers.length === 0) throw new Error("no stored server to connect to");
    const serverId = servers[0].id;
    document.querySelector('nav a[href="/logs"]').click();
    await until(() => drawn() > 0, "the Logs screen's rows");
    let failures = 0;
    const report = async (done) => {
      await bench.report({ cycles: done, failures, entries: await entries() });
      await pause(REST_MS);
    };
    await pause(REST_MS);
    await report(0);
    for (let cycle = 1; cycle <= cycles; cycle++) {
      // A failure is in the program's log already; counted here.
      await window.__TESSAL__.invoke("connect", { serverId }).catch(() => failures++);
      await window.__TESSAL__.invoke("disconnect").catch(() => failures++);
      if (cycle % EVERY === 0 || cycle === cycles) await report(cycle);
    }
  }

  window.addEventListener("load", () => {
    run(bench.cycles).catch((error) => console.error("[bench] the cycles failed:", error));
  });
})();
