// Figures of the Servers screen with 1,000 servers of a feed, measured in the
// browser against the test host: the time from the sidebar click to the
// drawn list, and from a keystroke in the search field to the drawn result.
// Run: node servers-screen.bench.js (TESSAL_TEST_HOST as for the tests).
import { closePage, invoke, openPage, startFeed, startHost, stopHost, vlessLink } from "./support.js";

const ROUNDS = 15;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: runs `act`, then waits for animation frames until `done()`
// holds and one more frame has been drawn; resolves to the elapsed ms.
const measure = `
  window.__measure = (act, done) => new Promise((resolve) => {
    const start = performance.now();
    act();
    const frame = () => (done() ? requestAnimationFrame(() => resolve(performance.now() - start)) : requestAnimationFrame(frame));
    requestAnimationFrame(frame);
  });`;

const feed = await startFeed({
  "/big": Array.from({ length: 1000 }, (_, i) => vlessLink(`Node ${i}`, `node${i}.test`)).join("\n"),
});
const host = await startHost();
try {
  const opened = await openPage(host, "/", { onboarded: true });
  const { page } = opened;
  await invoke(page, "add_subscription_with_fetch", { url: feed.url("/big"), name: "Big feed" });
  await page.evaluate(measure);

  const render = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.getByRole("link", { name: "Main", exact: true }).click();
    await page.locator(".connect-pill").waitFor();
    render.push(
      await page.evaluate(() =>
        window.__measure(
          () => [...document.querySelectorAll("a")].find((a) => a.textContent === "Servers").click(),
          () => document.querySelectorAll(".srv").length === 1000,
        ),
      ),
    );
  }

  // "Node 99" matches Node 99 and Node 990 to 999; removing the last "9"
  // again brings the 111 servers of "Node 9".
  const search = page.getByRole("searchbox");
  await search.fill("Node 9");
  const keystroke = [];
  for (let i = 0; i < ROUNDS; i++) {
    for (const [key, count] of [
      ["9", 11],
      ["Backspace", 111],
    ]) {
      const pending = page.evaluate(
        (expected) =>
          new Promise((resolve) => {
            const field = document.querySelector("input[type=search]");
            field.addEventListener(
              "keydown",
              () => window.__measure(() => undefined, () => document.querySelectorAll(".srv").length === expected).then(resolve),
              { once: true, capture: true },
            );
          }),
        count,
      );
      await search.press(key);
      keystroke.push(await pending);
    }
  }
  await search.fill("");
  const clear = [];
  for (let i = 0; i < ROUNDS; i++) {
    await search.fill("Node 1");
    await page.waitForFunction(() => document.querySelectorAll(".srv").length === 111);
    const pending = page.evaluate(
      () =>
        new Promise((resolve) => {
          const field = document.querySelector("input[type=search]");
          field.addEventListener(
            "keydown",
            () => window.__measure(() => undefined, () => document.querySelectorAll(".srv").length === 1000).then(resolve),
            { once: true, capture: true },
          );
        }),
    );
    await search.selectText();
    await search.press("Backspace");
    clear.push(await pending);
  }
  const show = (name, values) =>
    console.log(`${name}: median ${median(values).toFixed(1)} ms, min ${Math.min(...values).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms (${values.length} runs)`);
  show("open the screen, 1,000 servers drawn", render);
  show("search keystroke, 111 <-> 11 servers", keystroke);
  show("search cleared, 111 -> 1,000 servers", clear);
  await closePage(opened);
} finally {
  await stopHost(host);
  await feed.close();
}
