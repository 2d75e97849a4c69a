import { expect, test, type Page } from "@playwright/test";

import { FakeCore, fakeServer } from "./fakeCore";
import { installFake, recorded } from "./fakeShim";

// A name or an address may hold bidirectional controls and invisible format
// characters; they may shape the name itself but never the page's text
// around it. Each screen is drawn twice, with names and addresses that hold
// one such character at each end and between two letters, and with the same
// names without it; the text around them must read the same both times: the
// same characters on the same lines in the same order, each name where it
// was among them. A message writes such a character out by the escape rule
// ("\u{202e}"), a screen draws it isolated: either way it stays the name's
// own. Left to right in English, right to left in Persian and Arabic.

const FORMAT_CHARACTERS: Record<string, string> = {
  LRE: "\u202A",
  RLE: "\u202B",
  PDF: "\u202C",
  LRO: "\u202D",
  RLO: "\u202E",
  LRI: "\u2066",
  RLI: "\u2067",
  FSI: "\u2068",
  PDI: "\u2069",
  LRM: "\u200E",
  RLM: "\u200F",
  ALM: "\u061C",
  ZWSP: "\u200B",
  BOM: "\uFEFF",
};
const INVISIBLE = "[\u061C\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF]";
/**
 * The same characters as a message writes them out by the escape rule
 * ("\u{202e}"): there they are visible, and part of the name they stand in.
 */
const WRITTEN_OUT = String.raw`\\u\{(?:61c|200b|200e|200f|202[a-e]|206[6-9]|feff)\}`;

/**
 * Names in both scripts, each beginning and ending with weak and neutral
 * characters, numbered so that no two announcements read alike.
 */
const NAMES: [string, string][] = [
  [" m", "gnp.exe !"],
  [" س", "رور.exe !"],
];
const HOST: [string, string] = ["a", "b.example"];
const urlOf = (host: string) => `https://${host}/sub`;
/** The texts that belong to a name or an address, as drawn without the characters. */
const OWN_TEXTS = /\d+ (?:mgnp|سرور)\.exe !|https:\/\/ab\.example\/sub|ab\.example/g;

interface Entry {
  name: string;
  host: string;
}

const LANGUAGES = ["en", "fa", "ar"];
const entries = (c: string, n: number, h = c): Entry[] =>
  NAMES.map(([head, tail], i) => ({ name: c + String(n * NAMES.length + i) + head + c + tail + c, host: h + HOST[0] + h + HOST[1] + h }));
const marked = Object.values(FORMAT_CHARACTERS).flatMap((c, n) => entries(c, n));
const plain = Object.values(FORMAT_CHARACTERS).flatMap((_, n) => entries("", n));
/**
 * The names as a message writes the marked ones, typed in: what a message
 * shows of a marked name takes the same room on its lines.
 */
const typedOut = Object.values(FORMAT_CHARACTERS).flatMap((c, n) => entries(`\\u{${c.charCodeAt(0).toString(16)}}`, n, ""));

const PRESET_IDS = marked.map((_, i) => `preset${i}`);

function coreFor(entries: Entry[], language: string): { core: FakeCore; presets: unknown[] } {
  const core = new FakeCore();
  core.config = { ...core.config, language, routing_mode: "rules" };
  core.servers = entries.map(({ name, host }, i) =>
    fakeServer(name, { id: `s${i}`, address: host, subscription_id: `sub${i}`, favorite: true, ping: 20 + i }),
  );
  core.subscriptions = entries.map(({ name, host }, i) => ({
    id: `sub${i}`,
    name,
    url: urlOf(host),
    format: "auto",
    last_updated: "",
    auto_update_interval: 6,
    group_tag: "",
  }));
  const conditions = (host: string) => [
    { type: "domain_suffix", value: host },
    { type: "domain_keyword", value: host },
  ];
  core.rules = entries.flatMap(({ name, host }, i) => [
    { id: `r${i}`, name, enabled: false, action: "direct", conditions: conditions(host) },
    { id: `pr${i}`, name, enabled: true, action: "block", conditions: conditions(host), preset_id: PRESET_IDS[i] },
  ]);
  const presets = entries.map(({ name, host }, i) => ({
    id: PRESET_IDS[i],
    name,
    description: "Block ad networks",
    rules: [{ id: `pr${i}`, name, enabled: true, action: "block", conditions: conditions(host) }],
  }));
  return { core, presets };
}

/**
 * One drawn region: its visible characters, each placed relative to the
 * region, without the invisible ones and without those a message wrote out
 * (a name reads the same either way; the text around it must not move).
 */
interface Drawn {
  text: string;
  places: [number, number][];
  /** Whether it showed a character written out. */
  writtenOut: boolean;
}

function measure(page: Page, selector: string): Promise<Drawn[]> {
  return page.locator(selector).evaluateAll(
    (elements, [invisible, writtenOut]) =>
      elements.map((element) => {
        const box = element.getBoundingClientRect();
        const skipped = new RegExp(invisible);
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        const drawn = { text: "", places: [] as [number, number][] };
        for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
          for (let i = 0; i < node.data.length; i++) {
            if (skipped.test(node.data[i])) continue;
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const place = range.getBoundingClientRect();
            // Text out of sight (a closed panel) has no place.
            if (place.width === 0 && place.height === 0) continue;
            drawn.text += node.data[i];
            drawn.places.push([place.left - box.left, place.top - box.top]);
          }
        }
        const kept = { text: "", places: [] as [number, number][] };
        let copied = 0;
        for (const match of drawn.text.matchAll(new RegExp(writtenOut, "g"))) {
          kept.text += drawn.text.slice(copied, match.index);
          kept.places.push(...drawn.places.slice(copied, match.index));
          copied = match.index + match[0].length;
        }
        kept.text += drawn.text.slice(copied);
        kept.places.push(...drawn.places.slice(copied));
        return { ...kept, writtenOut: copied > 0 };
      }),
    [INVISIBLE, WRITTEN_OUT] as const,
  );
}

type Snapshots = Map<string, Drawn>;

/** Records the regions that `selector` finds under `label`, one by one. */
async function take(page: Page, shots: Snapshots, label: string, selector: string) {
  await expect(page.locator(selector).first(), label).toBeVisible();
  const regions = await measure(page, selector);
  regions.forEach((drawn, i) => shots.set(`${label} ${i}`, drawn));
}

/**
 * The region as it reads on screen: line by line, from left to right, each
 * character outside the names and addresses on its own and each name or
 * address as one piece, wherever its own letters go. A name whose letters
 * change their shapes or order changes its width, and so the places of what
 * follows it, but never this; where it grows past the end of a line, its
 * own letters go on the next, so a name counts on its first line only
 * (`from` "top"). A name may also break where it lets a line break (a zero
 * width space in it), and start on the line before the one it stood on: read
 * `from` "bottom", it counts on its last line only.
 * Blanks have no glyph: a blank at a line break belongs to either line.
 */
function reading({ text, places }: Drawn, from: "top" | "bottom"): string[] {
  const own = Array.from(text, () => -1);
  for (const match of text.matchAll(OWN_TEXTS)) for (let i = match.index; i < match.index + match[0].length; i++) own[i] = match.index;
  const shown = Array.from(text, (_, i) => i).filter((i) => own[i] !== -1 || !/\s/.test(text[i]));
  // A piece is a character outside the names by its index, or a name by its start.
  const lines: { y: number; pieces: Map<string, { shows: string; x: number }> }[] = [];
  const named = new Set<number>();
  const down = (a: number, b: number) => places[a][1] - places[b][1];
  for (const i of shown.sort(from === "top" ? down : (a, b) => down(b, a))) {
    const [x, y] = places[i];
    // Letters of another script on the same line may start a few pixels lower.
    let line = lines.find((l) => Math.abs(l.y - y) < LINE_SLACK_PX);
    if (!line) lines.push((line = { y, pieces: new Map() }));
    const key = own[i] === -1 ? `char ${i}` : `name ${own[i]}`;
    if (own[i] !== -1 && named.has(own[i]) && !line.pieces.has(key)) continue;
    if (own[i] !== -1) named.add(own[i]);
    const shows = own[i] === -1 ? text[i] : `[${text.slice(own[i]).match(OWN_TEXTS)?.[0]}]`;
    line.pieces.set(key, { shows, x: Math.min(x, line.pieces.get(key)?.x ?? x) });
  }
  lines.sort((a, b) => a.y - b.y);
  return lines.map((line) =>
    [...line.pieces.values()]
      .sort((a, b) => a.x - b.x)
      .map((piece) => piece.shows)
      .join(""),
  );
}

/** Less than a line's height apart: on the same line. */
const LINE_SLACK_PX = 8;

/**
 * Each region as drawn with the marked names against the same region drawn
 * with the plain names, or, where it wrote a character out, with the names
 * typed in as it writes them.
 */
function compare(plainShots: Snapshots, typedShots: Snapshots, actual: Snapshots) {
  expect([...actual.keys()]).toEqual([...plainShots.keys()]);
  const changed: { label: string; expected: string[]; actual: string[] }[] = [];
  for (const [label, drawn] of actual) {
    const base = (drawn.writtenOut ? typedShots : plainShots).get(label)!;
    expect(drawn.text, label).toBe(base.text);
    const [before, after] = [reading(base, "top"), reading(drawn, "top")];
    const same = (from: "top" | "bottom") => JSON.stringify(reading(base, from)) === JSON.stringify(reading(drawn, from));
    if (!same("top") && !same("bottom")) changed.push({ label, expected: before, actual: after });
  }
  expect(changed).toEqual([]);
}

type Walk = (page: Page, shots: Snapshots, core: FakeCore) => Promise<void>;

/** Draws the walk with `entries` in a page of its own and returns what it recorded. */
async function draw(page: Page, entries: Entry[], language: string, path: string, walk: Walk): Promise<Snapshots> {
  const { core, presets } = coreFor(entries, language);
  await installFake(page, { backend: { ...core.backend(), get_preset_rulesets: () => presets } });
  await page.goto(path);
  await expect(page.locator("html")).toHaveAttribute("lang", language);
  const shots: Snapshots = new Map();
  await walk(page, shots, core);
  expect((await recorded(page)).violations).toEqual([]);
  return shots;
}

const server = (i: number) => `.srv[data-server-id="s${i}"]`;

/** Waits for the toast that names entry `i`, the newest one. */
async function announced(page: Page, i: number) {
  const newest = page.getByRole("status").last();
  await expect
    .poll(() =>
      newest.evaluate(
        (toast, [invisible, writtenOut]) => toast.textContent?.replace(new RegExp(`${invisible}|${writtenOut}`, "g"), ""),
        [INVISIBLE, WRITTEN_OUT] as const,
      ),
    )
    .toMatch(new RegExp(`(^|\\D)${i} `));
  return "[role=status] >> nth=-1";
}

const WALKS: Record<string, { path: string; walk: Walk }> = {
  "the Servers list, its group headers and the delete question": {
    path: "/servers",
    async walk(page, shots) {
      await expect(page.locator(server(marked.length - 1))).toBeVisible();
      await take(page, shots, "row", ".srv");
      await take(page, shots, "group", ".srv-group");
      for (let i = 0; i < marked.length; i++) {
        await page.locator(`${server(i)} [data-action="delete"]`).click();
        await take(page, shots, `question ${i}`, "[role=dialog]");
        await page.locator("[role=dialog] button").first().click();
        await expect(page.locator("[role=dialog]")).toHaveCount(0);
      }
    },
  },
  "the Servers screen's selection and group picker": {
    path: "/servers",
    async walk(page, shots) {
      await expect(page.locator(server(marked.length - 1))).toBeVisible();
      // The first server is chosen at start; connecting and switching choose the others.
      await take(page, shots, "selection 0", ".sel-banner");
      for (let i = 1; i < marked.length; i++) {
        await page.locator(`${server(i)} [data-action="connect"]`).click();
        await expect(page.locator(`${server(i)} .b.primary`)).toBeVisible();
        await expect(page.locator(".status-dot.on")).toBeVisible();
        await take(page, shots, `selection ${i}`, ".sel-banner");
      }
      const picker = page.locator(".toolbar button[aria-haspopup=listbox]");
      await picker.click();
      await take(page, shots, "group option", "[role=option]");
      for (let i = 0; i < marked.length; i++) {
        if (i > 0) await picker.click();
        // After "All Groups" and "Manual".
        await page.locator("[role=option]").nth(i + 2).click();
        await expect(page.locator(".srv")).toHaveCount(1);
        await expect(page.locator(server(i))).toBeVisible();
        await take(page, shots, `picked group ${i}`, ".toolbar button[aria-haspopup=listbox]");
      }
    },
  },
  "the Main screen's server, its favourites and the switch announcements": {
    path: "/",
    async walk(page, shots) {
      await expect(page.locator(server(marked.length - 1))).toBeVisible();
      await take(page, shots, "favourite", ".srv");
      await take(page, shots, "shown 0", ".connect-meta");
      await page.locator(".connect-pill").click();
      await expect(page.locator(".connect-pill.on")).toBeVisible();
      for (let i = 1; i < marked.length; i++) {
        await page.locator(`${server(i)} button`).click();
        await expect(page.locator(`${server(i)} .b.primary`)).toBeVisible();
        await take(page, shots, `shown ${i}`, ".connect-meta");
        await take(page, shots, `switched to ${i}`, await announced(page, i));
      }
    },
  },
  "the Subscriptions cards and their delete questions": {
    path: "/subscriptions",
    async walk(page, shots) {
      const card = (i: number) => `[data-subscription-id="sub${i}"]`;
      await expect(page.locator(card(marked.length - 1))).toBeVisible();
      await take(page, shots, "card", "[data-subscription-id]");
      for (let i = 0; i < marked.length; i++) {
        await page.locator(`${card(i)} [data-action="delete"]`).click();
        await expect(page.locator(`${card(i)} [data-action="delete"]`)).toHaveCount(0);
        await take(page, shots, `question ${i}`, `${card(i)}`);
      }
    },
  },
  "the Rules screen's rules, presets, their help and the switch announcements": {
    path: "/rules",
    async walk(page, shots) {
      await expect(page.locator(`[data-rule-id="pr${marked.length - 1}"]`)).toBeVisible();
      await take(page, shots, "rule", "[data-rule-id]");
      await take(page, shots, "preset", "[data-preset-id]");
      for (let i = 0; i < marked.length; i++) {
        await page.locator(`[data-preset-id="${PRESET_IDS[i]}"] button[aria-describedby]`).hover();
        await expect(page.locator(`[data-preset-id="${PRESET_IDS[i]}"] [role=tooltip]`)).toBeVisible();
        await take(page, shots, `help ${i}`, `[data-preset-id="${PRESET_IDS[i]}"] [role=tooltip]`);
      }
      for (let i = 0; i < marked.length; i++) {
        await page.locator(`[data-rule-id="r${i}"] [role=switch]`).click();
        await expect(page.locator(`[data-rule-id="r${i}"] [role=switch]`)).toHaveAttribute("aria-checked", "true");
        await take(page, shots, `switched ${i}`, await announced(page, i));
      }
    },
  },
  "the Logs screen's sessions": {
    path: "/logs",
    async walk(page, shots, core) {
      // Five sessions are listed at a time; the screen reads them again when it is shown again.
      for (let from = 0; from < marked.length; from += 5) {
        core.stats.sessions = core.servers
          .slice(from, from + 5)
          .map((s) => ({ started_at: "", ended_at: "", upload: 1024, download: 2048, server_name: s.name }));
        await page.locator('a[href="/"]').click();
        await page.locator('a[href="/logs"]').click();
        await expect(page.locator("[data-testid=sessions] li")).toHaveCount(Math.min(5, marked.length - from));
        await take(page, shots, `sessions from ${from}`, "[data-testid=sessions] li");
      }
    },
  },
};

// Time stands still: toasts stay until measured and no poll redraws a screen between two measurements.
test.beforeEach(async ({ context }) => {
  await context.clock.install({ time: new Date("2026-08-06T12:00:00Z") });
  await context.clock.pauseAt(new Date("2026-08-06T12:00:01Z"));
});

test.use({ viewport: { width: 900, height: 2400 } });
test.describe.configure({ timeout: 180_000 });

for (const language of LANGUAGES) {
  for (const [what, { path, walk }] of Object.entries(WALKS)) {
    test(`${language}: names and addresses leave the text around them in place on ${what}`, async ({ page, context }) => {
      const expected = await draw(page, plain, language, path, walk);
      const typed = await context.newPage();
      const expectedTyped = await draw(typed, typedOut, language, path, walk);
      await typed.close();
      const other = await context.newPage();
      const actual = await draw(other, marked, language, path, walk);
      compare(expected, expectedTyped, actual);
      await other.close();
    });
  }
}
