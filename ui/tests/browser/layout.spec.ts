import { expect, test, type Locator, type Page } from "@playwright/test";

import { FakeCore, fakeServer } from "./fakeCore";
import { emit, installFake, recorded } from "./fakeShim";

// Layout faults only a real layout shows: what moves, what overflows, what
// covers what, which way a picker opens, where focus goes while a windowed
// list scrolls, and the right-to-left drawing.

test.afterEach(async ({ page }) => {
  expect((await recorded(page)).violations).toEqual([]);
});

async function start(page: Page, core: FakeCore, path = "/") {
  await installFake(page, { backend: core.backend() });
  await page.goto(path);
}

const row = (page: Page, name: string) => page.locator(".srv").filter({ hasText: name });
const toast = (page: Page, text: string | RegExp) => page.getByRole("status").filter({ hasText: text });

async function box(locator: Locator) {
  const found = await locator.boundingBox();
  expect(found).not.toBeNull();
  return found!;
}

function overlap(a: { x: number; y: number; width: number; height: number }, b: typeof a): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

test("a failed Test leaves the rows where they were", async ({ page }) => {
  const core = new FakeCore();
  core.servers = ["Amsterdam", "Berlin"].map((name, i) => fakeServer(name, { id: `s${i}` }));
  await installFake(page, {
    backend: {
      ...core.backend(),
      ping_server: () => {
        throw "Connection timed out after 5000 ms";
      },
    },
  });
  await page.goto("/servers");
  const before = await box(row(page, "Berlin"));
  await row(page, "Amsterdam").getByRole("button", { name: /Test/ }).click();
  await expect(page.getByRole("alert")).toHaveText("Connection timed out after 5000 ms");
  expect(await box(row(page, "Berlin"))).toEqual(before);
});

test("a toast stays clear of the theme button and breaks a long unbroken text inside the window", async ({ page }) => {
  const core = new FakeCore();
  core.servers = ["Amsterdam", "Berlin"].map((name, i) => fakeServer(name, { id: `s${i}` }));
  core.config.last_server_id = "s0";
  const digest = "sha256:" + "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08".repeat(2);
  await installFake(page, {
    backend: {
      ...core.backend(),
      connect: () => {
        throw `sing-box binary integrity check failed: expected ${digest}`;
      },
    },
  });
  await page.goto("/servers");
  await row(page, "Berlin").getByRole("button", { name: /Connect/ }).click();
  const shown = toast(page, "integrity check failed");
  await expect(shown).toBeVisible();
  // Measured once it has slid in.
  await page.waitForFunction(() => document.getAnimations().length === 0);
  const toastBox = await box(shown);
  const width = page.viewportSize()!.width;
  expect(toastBox.x).toBeGreaterThanOrEqual(0);
  expect(toastBox.x + toastBox.width).toBeLessThanOrEqual(width);
  // The text itself, not only its box, stays inside the toast.
  const text = await box(shown.locator("span").filter({ hasText: "integrity" }));
  expect(text.x).toBeGreaterThanOrEqual(toastBox.x);
  expect(text.x + text.width).toBeLessThanOrEqual(toastBox.x + toastBox.width);
  expect(overlap(toastBox, await box(page.locator(".theme-toggle")))).toBe(false);
});

const SCREENS = ["/", "/servers", "/subscriptions", "/rules", "/logs", "/settings", "/about"];

/** A core with long lists on every screen, favourites on Main and a chosen server. */
function furnishedCore(language: string): FakeCore {
  const core = new FakeCore();
  core.config = { ...core.config, language, routing_mode: "rules", last_server_id: "s0" };
  core.servers = Array.from({ length: 40 }, (_, i) => fakeServer(`Server ${i}`, { id: `s${i}`, favorite: i < 6, ping: 20 + i }));
  core.subscriptions = Array.from({ length: 6 }, (_, i) => ({
    id: `sub${i}`,
    name: `Feed ${i}`,
    url: `https://feed${i}.example.com/s`,
    format: "auto",
    last_updated: "",
    auto_update_interval: 6,
    group_tag: "",
  }));
  core.rules = Array.from({ length: 10 }, (_, i) => ({
    id: `r${i}`,
    name: `Rule ${i}`,
    enabled: i % 2 === 0,
    action: "direct",
    conditions: [{ type: "domain_suffix", value: `.site${i}.example` }],
  }));
  core.logs = Array.from({ length: 120 }, (_, i) => ({ timestamp: "2026-08-06T10:02:41Z", level: "info", message: `Entry ${i}` }));
  return core;
}

/**
 * How many toasts are shown, and the controls outside them that a toast
 * covers: the part of each in sight (cut by the window and the boxes that
 * clip it) meets the part of a toast in sight.
 */
function coveredControls(page: Page) {
  return page.evaluate(() => {
    type Rect = { left: number; top: number; right: number; bottom: number };
    const cut = (a: Rect, b: Rect): Rect => ({
      left: Math.max(a.left, b.left),
      top: Math.max(a.top, b.top),
      right: Math.min(a.right, b.right),
      bottom: Math.min(a.bottom, b.bottom),
    });
    const empty = (r: Rect) => r.right - r.left < 1 || r.bottom - r.top < 1;
    const inSight = (element: Element): Rect => {
      let rect: Rect = element.getBoundingClientRect();
      for (let box = element.parentElement; box; box = box.parentElement) {
        const style = getComputedStyle(box);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") rect = cut(rect, box.getBoundingClientRect());
      }
      return cut(rect, { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
    };
    const toasts = [...document.querySelectorAll("[data-toast-dismiss]")].map((b) => b.closest("[role=status]")!);
    const controls = [...document.querySelectorAll("button, a[href], input, select, textarea, [role=switch], [tabindex]:not([tabindex='-1'])")]
      .filter((c) => !toasts.some((t) => t.contains(c)) && getComputedStyle(c).visibility !== "hidden");
    const covered: string[] = [];
    for (const control of controls) {
      const seen = inSight(control);
      if (empty(seen)) continue;
      if (toasts.some((toast) => !empty(cut(seen, inSight(toast))))) {
        covered.push(`${control.tagName.toLowerCase()} "${(control.getAttribute("aria-label") ?? control.textContent ?? "").trim().slice(0, 30)}"`);
      }
    }
    return { toasts: toasts.length, covered };
  });
}

test("no control lies under a toast, on any screen, either way round, in the smallest window", async ({ page }) => {
  await page.setViewportSize({ width: 800, height: 600 });
  // The toasts stay while they are measured, however slow the machine.
  await page.clock.install();
  const covered: Record<string, string[]> = {};
  for (const language of ["en", "ar"]) {
    for (const path of SCREENS) {
      await page.clock.resume();
      await installFake(page, { backend: furnishedCore(language).backend() });
      await page.goto(path);
      await expect(page.locator("html")).toHaveAttribute("dir", language === "ar" ? "rtl" : "ltr");
      await expect(page.locator("main :is(h1, h2)").first()).toBeAttached();
      await expect(page.locator("[aria-busy=true]")).toHaveCount(0);
      // As many toasts as are ever shown, each of two lines or more.
      await emit(page, "system-proxy-error", null);
      await emit(page, "tunnel-leak-detected", null);
      for (const dropped of [1, 2, 3]) await emit(page, "subscription-truncated", { subscription_id: "sub0", kept: 1000, dropped });
      await expect(page.locator("[data-toast-dismiss]")).toHaveCount(5);
      await expect.poll(() => page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length)).toBe(0);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      for (const at of ["top", "end"]) {
        if (at === "end") {
          // Every scrolling box at its end: the lists' last rows, the foot of a long screen.
          await page.evaluate(() => {
            for (const box of document.querySelectorAll<HTMLElement>("*")) {
              if (box.scrollHeight > box.clientHeight && ["auto", "scroll"].includes(getComputedStyle(box).overflowY)) box.scrollTop = box.scrollHeight;
            }
          });
        }
        const found = await coveredControls(page);
        expect(found.toasts, `${language} ${path}`).toBe(5);
        if (found.covered.length > 0) covered[`${language} ${path}, scrolled to the ${at}`] = found.covered;
      }
    }
  }
  expect(covered).toEqual({});
});

test("the Rules screen has no horizontal scroll bar", async ({ page }) => {
  // The window at its smallest.
  await page.setViewportSize({ width: 800, height: 600 });
  const core = new FakeCore();
  // The core's four presets, with their names.
  const presets = ["China Direct", "Russian Direct", "Block Ads", "Bypass LAN"].map((name, i) => ({
    id: `preset-${i}`,
    name,
    description: "Addresses of one kind go their own way",
    rules: [{ id: `rule-${i}`, name: `${name} rule`, enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".example" }] }],
  }));
  await installFake(page, { backend: { ...core.backend(), get_preset_rulesets: () => presets } });
  await page.goto("/rules");
  await expect(page.locator("[data-preset-id]")).toHaveCount(4);
  // Every scrolling box of the screen that is wider inside than it shows.
  const overflowing = () =>
    page.evaluate(() =>
      [document.documentElement, ...document.querySelectorAll<HTMLElement>(".app-page, .app-page *")]
        .filter((e) => e === document.documentElement || ["auto", "scroll"].includes(getComputedStyle(e).overflowX))
        .filter((e) => e.scrollWidth > e.clientWidth)
        .map((e) => `${e.tagName}.${e.className}: ${e.scrollWidth} > ${e.clientWidth}`),
    );
  expect(await overflowing()).toEqual([]);
  // The help of the preset in the right column, shown.
  await page.locator("[data-preset-id=preset-1] button[aria-describedby]").hover();
  await expect(page.locator("[data-preset-id=preset-1] [role=tooltip]")).toBeVisible();
  expect(await overflowing()).toEqual([]);
});

test("a picker without room below opens upwards, inside the window", async ({ page }) => {
  await start(page, new FakeCore(), "/settings");
  // The language row sits at the bottom of the first view: no room below for its list.
  const picker = page.getByRole("button", { name: /Language/ });
  await picker.click();
  const list = page.getByRole("listbox");
  await expect(list).toBeVisible();
  const listBox = await box(list);
  const buttonBox = await box(picker);
  expect(listBox.y + listBox.height).toBeLessThanOrEqual(buttonBox.y + 1);
  expect(listBox.y).toBeGreaterThanOrEqual(0);
});

test("the page keys in a picker's long list move focus a view at a time, to an entry in view", async ({ page }) => {
  await start(page, new FakeCore(), "/settings");
  await page.getByRole("button", { name: /Language/ }).click();
  const list = page.getByRole("listbox");
  await expect(list).toBeVisible();
  // The focused entry's place in the list, while it lies wholly inside the list's visible part.
  const focusedInView = () =>
    list.evaluate((e) => {
      const options = [...e.querySelectorAll("[role=option]")];
      const at = options.indexOf(document.activeElement!);
      const rect = options[at]?.getBoundingClientRect();
      const shown = e.getBoundingClientRect();
      return rect && rect.top >= shown.top - 0.5 && rect.bottom <= shown.bottom + 0.5 ? at : `out of view: ${at}`;
    });
  const count = await list.getByRole("option").count();
  expect(await focusedInView()).toBe(0);
  let at = 0;
  for (const [key, last, sign] of [
    ["PageDown", count - 1, 1],
    ["PageUp", 0, -1],
  ] as const) {
    while (at !== last) {
      const before = at;
      await page.keyboard.press(key);
      await expect.poll(focusedInView).not.toBe(before);
      const moved = await focusedInView();
      expect(moved, `${key} from entry ${before}`).toEqual(expect.any(Number));
      at = moved as number;
      // Several entries at a time, in the key's direction, up to the end of the list.
      expect(sign * (at - before)).toBeGreaterThan(at === last ? 0 : 1);
    }
  }
});

test("the page keys and the wheel over a long list keep focus on a row in view", async ({ page }) => {
  const core = new FakeCore();
  core.servers = Array.from({ length: 300 }, (_, i) => fakeServer(`Server ${String(i).padStart(3, "0")}`, { id: `s${i}` }));
  await start(page, core, "/servers");
  const first = row(page, "Server 000").getByRole("button", { name: /Test/ });
  await first.focus();
  // The focused control's action while its row lies wholly inside the list's visible part.
  const focusInView = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      const entry = active?.closest<HTMLElement>("[data-testid=server-list] .srv");
      const list = document.querySelector("[data-testid=server-list]")!.getBoundingClientRect();
      const rect = entry?.getBoundingClientRect();
      return rect && rect.top >= list.top && rect.bottom <= list.bottom ? active!.getAttribute("data-action") : `out of view: ${active?.outerHTML.slice(0, 80)}`;
    });
  const scrolled = () => page.getByTestId("server-list").evaluate((e) => e.scrollTop);
  for (const key of [...Array<string>(12).fill("PageDown"), ...Array<string>(5).fill("PageUp")]) {
    const before = await scrolled();
    await page.keyboard.press(key);
    await expect.poll(scrolled).not.toBe(before);
    await expect.poll(focusInView).toBe("test");
  }
  const list = await box(page.getByTestId("server-list"));
  await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
  for (let turn = 0; turn < 6; turn++) {
    await page.mouse.wheel(0, -1200);
    await expect.poll(focusInView).toBe("test");
  }
});

test("the log list scrolls with the keyboard", async ({ page }) => {
  const core = new FakeCore();
  core.logs = Array.from({ length: 200 }, (_, i) => ({ timestamp: "2026-08-06T10:02:41Z", level: "info", message: `Entry ${i}` }));
  await start(page, core, "/logs");
  const list = page.getByTestId("log-list");
  await expect(list.getByText("Entry 199")).toBeVisible();
  await list.focus();
  const top = () => list.evaluate((e) => e.scrollTop);
  const before = await top();
  await page.keyboard.press("PageUp");
  await expect.poll(top).toBeLessThan(before);
});

test("a long log draws the entries in view only, at their own heights, from its end on", async ({ page }) => {
  const core = new FakeCore();
  const wrapped = (n: number) => `Entry ${n} ${"engine said something long ".repeat(20)}`;
  const entry = (message: string) => ({ timestamp: "2026-08-06T10:02:41Z", level: "info", message });
  // Newest first; every seventh entry wraps over several lines.
  core.logs = Array.from({ length: 5000 }, (_, i) => entry(i % 7 === 3 ? wrapped(4999 - i) : `Entry ${4999 - i}`));
  await start(page, core, "/logs");
  const list = page.getByTestId("log-list");
  const toEnd = () => list.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
  const drawn = () =>
    list.locator(".log-row").evaluateAll((rows) =>
      rows.map((r) => ({ text: r.querySelector(".log-msg")!.textContent!, top: r.getBoundingClientRect().top, bottom: r.getBoundingClientRect().bottom })),
    );
  // A window of the entries is drawn, each right under the one before: none cut or covered by the next.
  const checkStacked = async () => {
    const rows = await drawn();
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(200);
    for (let i = 1; i < rows.length; i++) expect(rows[i].top, rows[i].text).toBeCloseTo(rows[i - 1].bottom, 0);
    return rows;
  };
  // It opens at its end, the oldest entry in view.
  await expect(list.getByText("Entry 0", { exact: true })).toBeInViewport();
  await expect.poll(toEnd).toBeLessThan(1);
  const atEnd = await checkStacked();
  expect(atEnd.at(-1)!.text).toBe("Entry 0");
  expect(atEnd.some((row) => row.bottom - row.top > 2 * 24)).toBe(true);

  // A read that brings new entries (at the top) keeps it at its end.
  core.logs = [entry(wrapped(5001)), entry("Entry 5000"), ...core.logs];
  const height = () => list.evaluate((e) => e.scrollHeight);
  const before = await height();
  await emit(page, "connection-state-changed", "Connected");
  await expect.poll(height).toBeGreaterThan(before + 24);
  await expect.poll(toEnd).toBeLessThan(1);
  await expect(list.getByText("Entry 0", { exact: true })).toBeInViewport();

  // Half way up and at the top, the entries are in order and drawn whole.
  await list.evaluate((e) => e.scrollTo(0, e.scrollHeight / 2));
  await expect.poll(async () => (await drawn()).map((row) => row.text).join("|")).toMatch(/Entry 2\d{3}/);
  const middle = await checkStacked();
  const numbers = middle.map((row) => Number(/Entry (\d+)/.exec(row.text)![1]));
  expect(numbers).toEqual(numbers.map((_, i) => numbers[0] - i));
  await list.focus();
  await page.keyboard.press("Home");
  await expect(list.getByText(/^Entry 5001 engine/)).toBeInViewport();
  await checkStacked();
});

async function arabic(page: Page, path: string) {
  const core = new FakeCore();
  core.config = { ...core.config, language: "ar" };
  await start(page, core, path);
  await expect(page.locator("html")).toHaveAttribute("dir", "rtl");
}

test("right to left, Arabic letters stay joined", async ({ page }) => {
  await arabic(page, "/");
  const caption = page.locator(".connect-caption");
  await expect(caption).toHaveText("اتصال");
  expect(await caption.evaluate((e) => getComputedStyle(e).letterSpacing)).toBe("normal");
});

test("right to left, no Arabic or Persian letter is drawn by a fixed-width face, on any screen", async ({ page }) => {
  for (const language of ["ar", "fa"]) {
    const core = new FakeCore();
    core.config = { ...core.config, language, last_server_id: "s0" };
    // Words of the user's own in monospace places too: a host name, a rule's value.
    core.servers = [fakeServer("سرور تهران", { id: "s0", favorite: true, address: "مثال.ایران" }), fakeServer("Berlin", { id: "s1", favorite: true })];
    core.rules = [{ id: "r1", name: "قانون", enabled: true, action: "direct", conditions: [{ type: "domain_suffix", value: ".ایران" }] }];
    core.logs = [{ timestamp: "2026-08-06T10:02:41Z", level: "info", message: "اتصال برقرار شد" }];
    await installFake(page, { backend: core.backend() });
    const cdp = await page.context().newCDPSession(page);
    for (const path of ["/", "/servers", "/subscriptions", "/rules", "/logs", "/settings", "/about"]) {
      await page.goto(path);
      await expect(page.locator("html")).toHaveAttribute("dir", "rtl");
      await expect(page.locator("main :is(h1, h2)").first()).toBeVisible();
      if (path === "/") {
        // Connected, Main shows the session's line as well.
        await page.locator(".connect-pill").click();
        await expect(page.locator(".connect-caption.on")).toBeVisible();
      }
      await page.evaluate(() => document.fonts.ready);
      // Every element whose own text holds a letter of the Arabic script, and whether its face is monospace.
      const marked = await page.evaluate(() => {
        let n = 0;
        for (const element of document.querySelectorAll<HTMLElement>("body *")) {
          const own = [...element.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE).map((c) => c.textContent).join("");
          if (/[\u0600-\u06ff]/.test(own) && element.getClientRects().length > 0) element.dataset.arabicText = String(n++);
        }
        return [...document.querySelectorAll<HTMLElement>("[data-arabic-text]")].map((e) => ({
          text: e.textContent!.slice(0, 40),
          mono: getComputedStyle(e).fontFamily.startsWith('"JetBrains Mono"'),
        }));
      });
      const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
      await cdp.send("CSS.enable");
      const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "[data-arabic-text]" });
      const used = await Promise.all(nodeIds.map(async (nodeId) => (await cdp.send("CSS.getPlatformFontsForNode", { nodeId })).fonts.map((f) => f.familyName)));
      // The faces the text face draws Arabic letters with, from the elements that are not monospace.
      const textFaces = new Set(used.filter((_, i) => !marked[i].mono).flat());
      expect(textFaces.size, `${language} ${path}`).toBeGreaterThan(0);
      const wrong = used
        .map((fonts, i) => ({ ...marked[i], fonts: fonts.filter((f) => f !== "JetBrains Mono" && !textFaces.has(f)) }))
        .filter((e) => e.fonts.length > 0);
      expect(wrong, `${language} ${path}`).toEqual([]);
      // Not a check of nothing: Main's address and session line hold Arabic letters in the monospace face.
      if (path === "/") expect(marked.filter((e) => e.mono).length, "monospace texts on Main").toBeGreaterThanOrEqual(2);
    }
    await cdp.detach();
  }
});

test("right to left, a switch is mirrored", async ({ page }) => {
  await arabic(page, "/settings");
  const toggle = page.getByRole("switch").first();
  await expect(toggle).toBeVisible();
  const dotAt = async () => {
    const track = await box(toggle);
    const dot = await box(toggle.locator(".tgl-dot"));
    return (dot.x + dot.width / 2 - track.x) / track.width;
  };
  // Off, the dot sits at the start (the right); on, at the end (the left).
  await expect(page.getByRole("textbox").first()).toHaveValue(/\d/);
  const checked = (await toggle.getAttribute("aria-checked")) === "true";
  await expect.poll(async () => (await dotAt()) > 0.5).toBe(!checked);
  await toggle.click();
  await expect(toggle).toHaveAttribute("aria-checked", String(!checked));
  await expect.poll(async () => (await dotAt()) > 0.5).toBe(checked);
});

test("right to left, a picker's options start at the right", async ({ page }) => {
  await arabic(page, "/settings");
  await page.getByRole("button", { name: /اللغة/ }).first().click();
  const option = page.getByRole("option").first();
  await expect(option).toBeVisible();
  const optionBox = await box(option);
  const label = await option.evaluate((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const rect = range.getBoundingClientRect();
    return { x: rect.x, width: rect.width };
  });
  // The text ends near the option's right edge, far from its left.
  expect(optionBox.x + optionBox.width - (label.x + label.width)).toBeLessThan(label.x - optionBox.x);
});
