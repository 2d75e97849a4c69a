// The Servers screen's timing, for a measuring run only (tools/bench/servers_page.mjs).
// It runs after the bridge, and only where window.__TESSAL_BENCH_SERVERS__ was
// set before the bridge: by the GTK host when started with
// TESSAL_BENCH_SERVERS_SCREEN=<rounds> (the object then has `rounds`, the
// rounds start once the page has loaded and the figures go to the host
// through `report`, which the bridge adds), or by the measuring browser (an
// empty object; it calls `run` itself). A normal start injects none of this.
//
// Each step is timed from the user's action until the page shows its outcome
// and the next frame has been produced:
// - renders: from the click on the sidebar's Servers link (the Main screen
//   shown before, its own read of the list finished) until rows and the count
//   line "N of N servers" are in the page and the list is no longer busy,
//   that is the screen's own list_servers has come back and been drawn;
// - keystrokes: one input event in the search field until the list changed:
//   "7" (the grouped view to a flat list), then "77";
// - clears: emptying the field again (back to the grouped view);
// - reads: for scale, one list_servers call through the bridge alone, from
//   the call until its reply is parsed (on the Main screen, before the click).
(function () {
  "use strict";
  const bench = window.__TESSAL_BENCH_SERVERS__;
  if (!bench || typeof bench !== "object") return;
  // The first-run wizard is not what is measured.
  localStorage.setItem("tessal_onboarding_done", "true");

  // How long the Main screen is left before the Servers link is clicked, so
  // that its own read of the list is over and is not measured.
  const REST_MS = 1000;
  const WAIT_MS = 30000;

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(check, what) {
    const deadline = performance.now() + WAIT_MS;
    while (!check()) {
      if (performance.now() > deadline) throw new Error("never happened: " + what);
      await pause(10);
    }
  }

  // Runs `act`; resolves with the time until `done()` holds and the next frame
  // has been produced (rejects when it never holds).
  function timeUntil(act, done, what) {
    return new Promise((resolve, reject) => {
      const start = performance.now();
      let finished = false;
      const late = setTimeout(() => {
        finished = true;
        observer.disconnect();
        reject(new Error("never happened: " + what));
      }, WAIT_MS);
      const finish = () => {
        finished = true;
        clearTimeout(late);
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      };
      const observer = new MutationObserver(() => {
        if (!finished && done()) finish();
      });
      observer.observe(document.body, {
        childList: true,
        subtree: true,
        characterData: true,
        attributes: true,
        attributeFilter: ["aria-busy"],
      });
      act();
      if (!finished && done()) finish();
    });
  }

  const list = () => document.querySelector('[data-testid="server-list"]');

  // Types `text` into the search field; resolves with the time until the list changed and was drawn.
  function typeSearch(text) {
    const field = document.querySelector(".toolbar .input");
    const before = list().textContent;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    return timeUntil(
      () => {
        setValue.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      },
      () => list().textContent !== before,
      "the list after the search " + JSON.stringify(text),
    );
  }

  // `rounds` rounds of the three steps over the servers the core lists.
  async function run(rounds) {
    await until(() => document.querySelector(".app-shell"), "the page's shell");
    const count = (await window.__TESSAL__.invoke("list_servers")).length;
    const counted = count + " of " + count + " servers";
    const figures = { servers: count, renders: [], keystrokes: [], clears: [], reads: [] };
    for (let round = 0; round < rounds; round++) {
      document.querySelector('nav a[href="/"]').click();
      await until(() => document.querySelector(".connect-pill"), "the Main screen");
      await pause(REST_MS);
      const called = performance.now();
      await window.__TESSAL__.invoke("list_servers");
      figures.reads.push(performance.now() - called);
      await pause(REST_MS / 4);
      figures.renders.push(
        await timeUntil(
          () => document.querySelector('nav a[href="/servers"]').click(),
          () =>
            list() !== null &&
            list().getAttribute("aria-busy") === "false" &&
            document.querySelector(".srv") !== null &&
            document.body.textContent.includes(counted),
          "the Servers screen's list",
        ),
      );
      for (const text of ["7", "77"]) figures.keystrokes.push(await typeSearch(text));
      figures.clears.push(await typeSearch(""));
    }
    return figures;
  }

  bench.run = run;
  if (typeof bench.rounds === "number" && bench.rounds > 0 && typeof bench.report === "function") {
    window.addEventListener("load", () => {
      run(bench.rounds).then(bench.report, (error) => console.error("[bench] the Servers screen's rounds failed:", error));
    });
  }
})();
