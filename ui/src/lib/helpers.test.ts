import { readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, it } from "vitest";

import { dropTarget, moveItem } from "./dragTarget";
import { readPort } from "./port";
import { sparklinePoints } from "./sparkline";
import { looksLikeToken, maskUrlSecrets, shortenText } from "./url";
import { newUuid } from "./uuid";

describe("sparklinePoints", () => {
  it("draws nothing for fewer than two samples", () => {
    expect(sparklinePoints([], 280, 56)).toBeNull();
    expect(sparklinePoints([5], 280, 56)).toBeNull();
  });

  it("spans the full width and keeps 2 px free at top and bottom", () => {
    expect(sparklinePoints([0, 50, 100], 280, 56)).toEqual({
      line: "0.0,54.0 140.0,28.0 280.0,2.0",
      area: "0,56 0.0,54.0 140.0,28.0 280.0,2.0 280,56",
    });
  });

  it("lays all-zero samples on the bottom margin and scales small ones to at least 1", () => {
    expect(sparklinePoints([0, 0, 0, 0], 90, 20)?.line).toBe("0.0,18.0 30.0,18.0 60.0,18.0 90.0,18.0");
    expect(sparklinePoints([0, 0.5], 10, 20)?.line).toBe("0.0,18.0 10.0,10.0");
  });
});

describe("drag target and reorder", () => {
  const rows = [
    { top: 0, height: 40 },
    { top: 40, height: 40 },
    { top: 80, height: 40 },
  ];

  it("targets the first row whose middle lies below the pointer, else the last", () => {
    const cases: [number, number][] = [
      [-10, 0],
      [19, 0],
      [20, 1],
      [59, 1],
      [60, 2],
      [99, 2],
      [100, 2],
      [500, 2],
    ];
    for (const [y, target] of cases) expect(dropTarget(rows, y), `y=${y}`).toBe(target);
    expect(dropTarget([], 10)).toBeNull();
  });

  it("moves an item so that it ends up at the target index", () => {
    const cases: { from: number; to: number; order: string[] }[] = [
      { from: 0, to: 2, order: ["b", "c", "a"] },
      { from: 2, to: 0, order: ["c", "a", "b"] },
      { from: 1, to: 1, order: ["a", "b", "c"] },
      { from: 0, to: 1, order: ["b", "a", "c"] },
    ];
    const items = ["a", "b", "c"];
    for (const { from, to, order } of cases) expect(moveItem(items, from, to), `${from}->${to}`).toEqual(order);
    expect(items).toEqual(["a", "b", "c"]);
  });

  it("dragging the first of three onto the upper half of the third gives second, third, first", () => {
    const target = dropTarget(rows, 85);
    expect(target).toBe(2);
    expect(moveItem(["a", "b", "c"], 0, target!)).toEqual(["b", "c", "a"]);
  });
});

describe("readPort", () => {
  it("reads a leading whole number and accepts 1024 to 65534", () => {
    const cases: [string, number | null][] = [
      ["1080", 1080],
      ["  2081", 2081],
      ["+2080", 2080],
      ["1080a", 1080],
      ["1024", 1024],
      ["65534", 65534],
      ["65535", null],
      ["1023", null],
      ["80", null],
      ["2", null],
      ["70000", null],
      ["-1080", null],
      ["", null],
      ["a1080", null],
      ["10.80", null],
      ["99999999999999999999", null],
    ];
    for (const [text, port] of cases) expect(readPort(text), JSON.stringify(text)).toBe(port);
  });
});

describe("subscription addresses", () => {
  // The table the core's tests read too: both mask by one rule.
  const vectors = JSON.parse(
    readFileSync(join(__dirname, "../../../src/base/testdata/url_masks.json"), "utf8"),
  ) as { segments: [string, boolean][]; urls: [string, string][] };

  it("takes a path segment for a token by the shared rule", () => {
    for (const [segment, token] of vectors.segments) expect(looksLikeToken(segment), segment).toBe(token);
  });

  it("masks the query, the user part and token segments, keeping the rest", () => {
    for (const [url, shown] of vectors.urls) expect(maskUrlSecrets(url), url).toBe(shown);
  });

  it("shortens past 50 characters and keeps 50 whole", () => {
    const fifty = "https://feeds.example.com/" + "a".repeat(24);
    expect(fifty).toHaveLength(50);
    expect(shortenText(fifty, 50)).toBe(fifty);
    expect(shortenText(`${fifty}b`, 50)).toBe(`${fifty}...`);
    expect(shortenText("🇳🇱".repeat(3), 2)).toBe("🇳🇱...");
  });
});

describe("newUuid", () => {
  it("gives distinct version-4 texts, also without randomUUID", () => {
    const shape = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    const native = crypto.randomUUID;
    const made = [newUuid(), newUuid()];
    (crypto as { randomUUID?: unknown }).randomUUID = undefined;
    try {
      made.push(newUuid(), newUuid());
    } finally {
      (crypto as { randomUUID?: unknown }).randomUUID = native;
    }
    for (const id of made) expect(id).toMatch(shape);
    expect(new Set(made).size).toBe(4);
  });
});
