import { readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, it } from "vitest";

import { escapeControls } from "./escape";

describe("escapeControls", () => {
  // The table the core's tests read too: both write texts out by one rule.
  const table = JSON.parse(readFileSync(join(__dirname, "../../../src/base/testdata/control_escapes.json"), "utf8")) as {
    texts: [string, string][];
  };

  it("writes out control, line-separating and invisible format characters by the shared rule", () => {
    expect(table.texts.length).toBeGreaterThan(0);
    for (const [text, written] of table.texts) expect(escapeControls(text), JSON.stringify(text)).toBe(written);
  });
});
